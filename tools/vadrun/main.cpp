// Runs the voice activity detector over an audio file and prints what it finds: one line per
// 4,096-sample chunk, the speech segments of the recording, and the events a live stream of the
// same audio reports; writes the tiny bundle too. `vadrun --help` lists the options.

#include "Platform/ModelRuntime/Model.hpp"
#include "Sonalith/VAD/VadManager.hpp"
#include "Support/VadModelSet.hpp"
#include "common/AudioFiles.hpp"
#include "common/CommandLine.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace sonalith;
using namespace sonalith::tools;

const ToolSpec& spec() {
    static const ToolSpec tool{
        .name = "vadrun",
        .usages = {"[--threshold T] <audio-file> <models-directory>",
                   "--write-bundle <models-directory> [--write-demo <wav-file>]"},
        .description =
            "Prints the speech probabilities, segments and stream events of <audio-file> (converted to 16 kHz\n"
            "mono). The model is <models-directory>/silero-vad/silero-vad-unified-256ms-v6.2.1.mlmodelc (or the\n"
            "bundle directly inside <models-directory>), loaded from disk, never downloaded. --write-bundle\n"
            "writes the tiny bundle there (its probability is each chunk's first sample), --write-demo a 4 s\n"
            "recording with two seconds of \"speech\" (a level of 0.95) in the middle:\n"
            "  vadrun --write-bundle m --write-demo demo.wav && vadrun demo.wav m\n"
            "\n"
            "Output lines:\n"
            "  chunk <index> <start seconds> <probability>\n"
            "  segment <start seconds> <end seconds>\n"
            "  start|end <sample index> <seconds>\n"
            "The stream's events come in pairs: speech still open when the recording ends gets its end.",
        .options = {numberOption("--threshold", "T", "speech probability threshold", 0.0, 1.0),
                    flagOption("--write-bundle", "write the tiny bundle into <models-directory>/silero-vad"),
                    pathOption("--write-demo", "FILE", "write the demo recording as a WAV file")}};
    return tool;
}

std::optional<fs::path> findBundle(const fs::path& modelsDirectory) {
    for (const fs::path& candidate : {modelsDirectory / "silero-vad" / testsupport::kVadBundleName,
                                      modelsDirectory / testsupport::kVadBundleName}) {
        if (fs::is_directory(candidate)) return candidate;
    }
    return std::nullopt;
}

// A second of silence, two seconds at a level of 0.95, a second of silence.
std::vector<float> demoRecording() {
    std::vector<float> samples(4 * 16000, 0.0f);
    std::fill(samples.begin() + 16000, samples.begin() + 3 * 16000, 0.95f);
    return samples;
}

void report(VadManager& manager, const std::vector<float>& samples) {
    const std::vector<VadResult> results = manager.processAudioSamples(samples);
    for (size_t i = 0; i < results.size(); ++i) {
        std::printf("chunk %zu %.3f %.4f\n", i, static_cast<double>(i * VadManager::chunkSize) / VadManager::sampleRate,
                  static_cast<double>(results[i].probability));
    }
    for (const VadSegment& segment : manager.segmentSpeech(results, static_cast<int64_t>(samples.size()))) {
        std::printf("segment %.3f %.3f\n", segment.startTime, segment.endTime);
    }
    const auto print = [](const std::optional<VadStreamEvent>& event) {
        if (!event) return;
        std::printf("%s %lld %.3f\n", event->isStart() ? "start" : "end", static_cast<long long>(event->sampleIndex),
                    *event->time);
    };
    VadStreamState stream = manager.makeStreamState();
    for (size_t start = 0; start < samples.size(); start += VadManager::chunkSize) {
        const size_t length = std::min<size_t>(VadManager::chunkSize, samples.size() - start);
        VadStreamResult step = manager.processStreamingChunk(std::span(samples).subspan(start, length), stream,
                                                             VadSegmentationConfig::defaultConfig(), true, 3);
        print(step.event);
        stream = std::move(step.state);
    }
    print(manager.finishStream(stream, VadSegmentationConfig::defaultConfig(), true, 3));
}

int run(const CommandLine& line) {
    if (line.has("--write-bundle") || line.has("--write-demo")) {
        line.expectPositional(line.has("--write-bundle") ? std::vector<std::string>{"<models-directory>"} : std::vector<std::string>{});
        line.refuseAll({"--threshold"}, "--write-bundle or --write-demo");
        if (line.has("--write-bundle")) {
            std::cout << testsupport::writeVadBundle(fs::path(line.positional()[0]) / "silero-vad").string() << "\n";
        }
        if (const auto demo = line.text("--write-demo")) writeWavFile(*demo, demoRecording(), 16000.0, false);
        return 0;
    }
    line.expectPositional({"<audio-file>", "<models-directory>"});
    const std::optional<fs::path> bundle = findBundle(line.positional()[1]);
    if (!bundle) throw std::runtime_error("no " + std::string(testsupport::kVadBundleName) + " in " + line.positional()[1]);
    VadConfig config;
    if (const auto threshold = line.number("--threshold")) config.defaultThreshold = static_cast<float>(*threshold);
    VadManager manager(config, ml::Model::load(*bundle));
    report(manager, readAudioFile(line.positional()[0]));
    return 0;
}

}  // namespace

int main(int argc, char** argv) { return runTool(spec(), argc, argv, run); }
