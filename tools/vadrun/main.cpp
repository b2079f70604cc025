// Runs the voice activity detector over an audio file and prints what it finds: one line per
// 4,096-sample chunk, the speech segments of the recording, and the events a live stream of the
// same audio reports; writes the tiny bundle and a demo recording too. `vadrun --help` lists the
// options.

#include "Platform/ModelRuntime/Model.hpp"
#include "Sonalith/Shared/DecimalText.hpp"
#include "Sonalith/VAD/VadManager.hpp"
#include "Support/VadModelSet.hpp"
#include "common/AudioFiles.hpp"
#include "common/CommandLine.hpp"
#include "common/ModelFolders.hpp"
#include "common/SetWriting.hpp"
#include "common/ToolOptions.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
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
        .usages = {"[--threshold T] --models DIR <audio-file>", "--write-set DIR"},
        .description =
            "Prints the speech probabilities, segments and stream events of <audio-file> (converted to 16 kHz\n"
            "mono). The model is DIR/silero-vad/" + std::string(testsupport::kVadBundleName) + " (or the bundle\n"
            "directly inside DIR; --models may also name a bundle itself), loaded from disk, never downloaded.\n"
            "--write-set writes the tiny bundle there (its probability is each chunk's first sample) and\n"
            "DIR/demo.wav, 4 s with two seconds of \"speech\" (a level of 0.95) in the middle:\n"
            "  vadrun --write-set m && vadrun --models m m/demo.wav\n"
            "\n"
            "Output lines:\n"
            "  chunk <index> <start seconds> <probability>\n"
            "  segment <start seconds> <end seconds>\n"
            "  start|end <sample index> <seconds>\n"
            "The stream's events come in pairs: speech still open when the recording ends gets its end.",
        .options = {modelsOption("the voice activity bundle"),
                    thresholdOption("the speech probability of a 4,096-sample chunk at or above which speech starts (a "
                                    "segment or a start event); speech ends below the larger of T - " +
                                        decimalText(VadSegmentationConfig::defaultConfig().negativeThresholdOffset) +
                                        " and 0.01",
                                    0.0, 1.0, decimalText(VadConfig::defaultConfig().defaultThreshold)),
                    writeSetOption("(and DIR/demo.wav, 4 s with speech in the middle)")},
        .takesFileNames = true};
    return tool;
}

std::string bundleName() { return std::string("silero-vad/") + testsupport::kVadBundleName; }

// What to give when the folder or bundle given is of another kind.
std::string remedy() {
    return "give --models the folder holding " + bundleName() + " (`vadrun --write-set DIR` writes a tiny one)";
}

// --models itself when it names a bundle, else the bundle where --write-set puts it in that folder
// (or directly inside it). A folder holding other bundles is another set's folder: advising to
// write the tiny set into it would mix two sets.
fs::path bundleFor(const fs::path& models) {
    if (models.extension() == ".mlmodelc") return models;
    for (const fs::path& candidate : {models / bundleName(), models / testsupport::kVadBundleName}) {
        if (fs::is_directory(candidate)) return candidate;
    }
    if (const std::vector<std::string> others = bundlesIn(models); !others.empty()) {
        throw std::runtime_error(otherSetAdvice(models, others, "the voice activity bundle", remedy()));
    }
    throw std::runtime_error(missingSetAdvice("voice activity bundle " + std::string(testsupport::kVadBundleName), models,
                                              "vadrun --write-set " + models.string(), false));
}

// A bundle of another kind would reach the detector, whose refusal names only the first input it
// misses, at the first chunk.
void requireVadBundle(const ml::Model& model, const fs::path& bundle) {
    const ml::ModelDescription& description = model.modelDescription();
    if (description.input("audio_input") != nullptr) return;
    std::vector<std::string> inputs;
    for (const ml::FeatureDescription& input : description.inputs) inputs.push_back(input.name);
    throw std::runtime_error(otherKindOfBundleAdvice(
        bundle, "a voice activity bundle",
        "it reads no \"audio_input\", where a voice activity bundle takes each chunk's samples", inputs, remedy()));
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

int writeSet(const CommandLine& line) {
    line.expectPositional({});
    line.refuseAll({"--models", "--threshold"}, "--write-set");
    const std::string folder = *line.text("--write-set");
    writeSetInto(line, [](const fs::path& set) {
        testsupport::writeVadBundle(set / "silero-vad");
        writeWavFile(set / "demo.wav", demoRecording(), 16000.0, false);
        return std::vector<fs::path>{set / "silero-vad", set / "demo.wav"};
    });
    printTryCommand({"vadrun", "--models", folder, (fs::path(folder) / "demo.wav").string()});
    return 0;
}

int run(const CommandLine& line) {
    if (line.has("--write-set")) return writeSet(line);
    line.expectPositional({"<audio-file>"});
    const fs::path bundle = bundleFor(requiredModelsFolder(line, "vadrun --write-set DIR"));
    const std::shared_ptr<ml::Model> model = ml::Model::load(bundle);
    requireVadBundle(*model, bundle);
    VadConfig config;
    if (const auto threshold = line.number("--threshold")) config.defaultThreshold = static_cast<float>(*threshold);
    VadManager manager(config, model);
    report(manager, readAudioFile(line.positional()[0]));
    return 0;
}

}  // namespace

int main(int argc, char** argv) { return runTool(spec(), argc, argv, run); }
