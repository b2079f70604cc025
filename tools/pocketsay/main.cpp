// Speaks text with the Pocket TTS synthesiser into a WAV file, frame by frame; `pocketsay --help`
// lists the options. The WAV file is written only once the whole text is spoken, and atomically.

#include "Sonalith/Shared/Download/ModelHub.hpp"
#include "Sonalith/TTS/PocketTTS/PocketTtsManager.hpp"
#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsSession.hpp"
#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsSynthesizer.hpp"
#include "common/CommandLine.hpp"
#include "common/AudioFiles.hpp"

#include <chrono>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace sonalith;
using namespace sonalith::tools;

constexpr double kSampleRateHz = 24000.0;

const ToolSpec& spec() {
    static const ToolSpec tool{
        .name = "pocketsay",
        .usages = {"[options] <text> <out.wav>"},
        .description =
            "Speaks <text> with the Pocket TTS synthesiser through a session and writes a 24 kHz WAV file.\n"
            "Try it without real weights: pocketset <base-folder>, then pocketsay --base <base-folder> \"Hello there.\" out.wav\n"
            "\n"
            "Output lines:\n"
            "  frame <utterance> <chunk>/<chunks> <frame index> <milliseconds since start>\n"
            "  frames <count> samples <count> seconds <duration> first-frame-ms <milliseconds>",
        .options = {choiceOption("--placement", "WHERE", "where the models run", {"gpu", "ane", "ane-state"}),
                    flagOption("--int8", "use the int8 models"),
                    textOption("--voice", "NAME", "the voice (default: the pack's default voice)"),
                    numberOption("--temperature", "T", "sampling temperature", 0.0, 2.0),
                    countOption("--seed", "N", "seed of the sampling noise, for reproducible speech", 0, 9007199254740992),
                    pathOption("--base", "FOLDER",
                               "the folder holding \"Models/pocket-tts/v2.1/english\" (default: the synthesis cache)"),
                    flagOption("--online", "allow downloading missing models (default: offline)")}};
    return tool;
}

PocketTtsManager::Options managerOptions(const CommandLine& line) {
    PocketTtsManager::Options options;
    if (const auto placement = line.text("--placement")) options.placement = *pocketTtsModelPlacementFromRawValue(*placement);
    if (line.has("--int8")) options.precision = PocketTtsPrecision::int8;
    if (const auto base = line.text("--base")) options.directory = *base;
    return options;
}

int speak(const CommandLine& line) {
    line.expectPositional({"<text>", "<out.wav>"});
    // A session passes over a blank text, which would leave an empty WAV file.
    PocketTtsSynthesizer::requireSomethingToSay(line.positional()[0]);
    ModelHub::setOfflineMode(!line.has("--online"));
    PocketTtsManager manager(PocketTtsLanguage::english, managerOptions(line));
    manager.initialize();
    const auto start = std::chrono::steady_clock::now();
    const auto milliseconds = [&] {
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    };
    const std::optional<int64_t> seed = line.count("--seed");
    const auto session =
        manager.makeSession(line.text("--voice"), static_cast<float>(line.number("--temperature").value_or(PocketTtsConstants::temperature)),
                            seed ? std::optional<uint64_t>(static_cast<uint64_t>(*seed)) : std::nullopt);
    session->enqueue(line.positional()[0]);
    session->finish();
    std::vector<float> samples;
    int64_t frames = 0;
    double firstFrame = 0.0;
    while (auto frame = session->frames().next()) {
        if (frames++ == 0) firstFrame = milliseconds();
        std::cout << "frame " << frame->utteranceIndex.value_or(0) << " " << frame->chunkIndex << "/" << frame->chunkCount << " "
                  << frame->frameIndex << " " << milliseconds() << "\n";
        samples.insert(samples.end(), frame->samples.begin(), frame->samples.end());
    }
    writeWavFile(line.positional()[1], samples, kSampleRateHz, true);
    std::cout << "frames " << frames << " samples " << samples.size() << " seconds "
              << static_cast<double>(samples.size()) / kSampleRateHz << " first-frame-ms " << firstFrame << "\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) { return runTool(spec(), argc, argv, speak); }
