// Diarizes an audio file with the streaming or the offline Sortformer diarizer and prints who
// spoke when as RTTM; writes the tiny bundles and a demo recording too. `sortformer --help` lists the
// options.

#include "Platform/ModelRuntime/Model.hpp"
#include "Sonalith/Diarizer/Sortformer/Offline/OfflineSortformerDiarizer.hpp"
#include "Sonalith/Diarizer/Sortformer/SortformerDiarizer.hpp"
#include "Support/SortformerModelSet.hpp"
#include "common/AudioFiles.hpp"
#include "common/CommandLine.hpp"
#include "common/TimelineTurns.hpp"

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace sonalith;
using namespace sonalith::tools;

const ToolSpec& spec() {
    static const ToolSpec tool{
        .name = "sortformer",
        .usages = {"[--stream | --offline] <audio-file> <model>", "--write-models <folder>", "--write-demo <wav-file>"},
        .description =
            "Prints who spoke when in <audio-file> (converted to 16 kHz mono) with the streaming Sortformer\n"
            "diarizer (whole recording, or with --stream fed in 0.48 s pieces as a live stream) or, with\n"
            "--offline, the offline one. <model> is a compiled bundle (\".mlmodelc\", loaded as it is) or a model\n"
            "package (compiled first); nothing is downloaded. Without real weights:\n"
            "  sortformer --write-models m --write-demo demo.wav && sortformer demo.wav m/SortformerTiny.mlmodelc\n"
            "  (the offline one: sortformer --offline demo.wav m/SortformerOfflineTiny.mlmodelc)\n"
            "\n" +
            std::string(kRttmHelp),
        .options = {flagOption("--stream", "feed the audio in pieces as a live stream"),
                    flagOption("--offline", "use the offline diarizer"),
                    pathOption("--write-models", "FOLDER", "write the tiny tone-driven bundles into FOLDER"),
                    pathOption("--write-demo", "FILE", "write a 12 s recording of three tones they understand")}};
    return tool;
}

bool isBundle(const fs::path& path) { return path.extension() == ".mlmodelc"; }

std::shared_ptr<DiarizerTimeline> runStreaming(const std::vector<float>& audio, const fs::path& model, bool live) {
    SortformerDiarizer diarizer;
    if (isBundle(model)) {
        diarizer.initialize(SortformerModels(SortformerConfig::defaultPreset(), ml::Model::load(model), 0.0));
    } else {
        diarizer.initialize(model);
    }
    if (!live) return diarizer.processComplete(audio, std::nullopt, std::nullopt, true, {});
    constexpr std::size_t piece = 7680;
    for (std::size_t at = 0; at < audio.size(); at += piece) {
        diarizer.process(std::span<const float>(audio).subspan(at, std::min(piece, audio.size() - at)), std::nullopt);
    }
    diarizer.finalizeSession();
    return diarizer.timeline();
}

std::shared_ptr<DiarizerTimeline> runOffline(const std::vector<float>& audio, const fs::path& model) {
    OfflineSortformerDiarizer diarizer;
    diarizer.initialize(model);
    return diarizer.processComplete(audio);
}

std::vector<float> demoRecording() {
    constexpr std::int64_t second = 16000;
    return testsupport::sortformerToneAudio(
        12 * second, {{1 * second, 4 * second, 0}, {5 * second, 8 * second, 2}, {9 * second, 11 * second, 1}});
}

int writeRequested(const CommandLine& line) {
    line.expectPositional({});
    line.refuseAll({"--stream", "--offline"}, "--write-models or --write-demo");
    if (const auto folder = line.text("--write-models")) {
        testsupport::writeSortformerStreamingBundle(fs::path(*folder) / "SortformerTiny.mlmodelc");
        testsupport::writeSortformerOfflineBundle(fs::path(*folder) / "SortformerOfflineTiny.mlmodelc");
    }
    if (const auto demo = line.text("--write-demo")) writeWavFile(*demo, demoRecording(), 16000, false);
    return 0;
}

int run(const CommandLine& line) {
    if (line.has("--write-models") || line.has("--write-demo")) return writeRequested(line);
    if (line.has("--stream") && line.has("--offline")) throw UsageError("--stream and --offline exclude each other");
    line.expectPositional({"<audio-file>", "<model>"});
    const std::vector<float> audio = readAudioFile(line.positional()[0]);
    const fs::path model = line.positional()[1];
    const std::shared_ptr<DiarizerTimeline> timeline =
        line.has("--offline") ? runOffline(audio, model) : runStreaming(audio, model, line.has("--stream"));
    printRttm(line.positional()[0], timelineTurns(*timeline));
    return 0;
}

}  // namespace

int main(int argc, char** argv) { return runTool(spec(), argc, argv, run); }
