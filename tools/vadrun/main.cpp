// Runs the voice activity detector over an audio file and prints what it finds: one line per
// 4,096-sample chunk, the speech segments of the recording, and the events a live stream of
// the same audio reports.
//
//   vadrun [--threshold T] <audio-file> <models-directory>
//   vadrun --write-bundle <models-directory>
//
// The model is <models-directory>/silero-vad/silero-vad-unified-256ms-v6.2.1.mlmodelc (or the
// bundle directly inside <models-directory>); it is loaded from disk, never downloaded.
// --write-bundle writes the tiny test bundle there (its probability is each chunk's first
// sample), for trying the tool without real weights.
//
// Output lines:
//   chunk <index> <start seconds> <probability>
//   segment <start seconds> <end seconds>
//   start|end <sample index> <seconds>

#include "Platform/ModelRuntime/Model.hpp"
#include "Sonalith/Shared/AudioConverter.hpp"
#include "Sonalith/VAD/VadManager.hpp"
#include "Support/VadModelSet.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace sonalith;

int usage() {
    std::cerr << "usage: vadrun [--threshold T] <audio-file> <models-directory>\n"
                 "       vadrun --write-bundle <models-directory>\n";
    return 2;
}

std::optional<fs::path> findBundle(const fs::path& modelsDirectory) {
    for (const fs::path& candidate : {modelsDirectory / "silero-vad" / testsupport::kVadBundleName,
                                      modelsDirectory / testsupport::kVadBundleName}) {
        if (fs::is_directory(candidate)) return candidate;
    }
    return std::nullopt;
}

std::optional<float> parseThreshold(const char* text) {
    char* end = nullptr;
    const float value = std::strtof(text, &end);
    if (end == text || *end != '\0' || !(value >= 0.0f && value <= 1.0f)) return std::nullopt;
    return value;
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
    VadStreamState stream = manager.makeStreamState();
    for (size_t start = 0; start < samples.size(); start += VadManager::chunkSize) {
        const size_t length = std::min<size_t>(VadManager::chunkSize, samples.size() - start);
        VadStreamResult step = manager.processStreamingChunk(std::span(samples).subspan(start, length), stream,
                                                             VadSegmentationConfig::defaultConfig(), true, 3);
        if (step.event) {
            std::printf("%s %lld %.3f\n", step.event->isStart() ? "start" : "end",
                      static_cast<long long>(step.event->sampleIndex), *step.event->time);
        }
        stream = std::move(step.state);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> positional;
    VadConfig config;
    bool writeBundle = false;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--write-bundle") {
            writeBundle = true;
        } else if (argument == "--threshold" && i + 1 < argc) {
            const std::optional<float> threshold = parseThreshold(argv[++i]);
            if (!threshold) return usage();
            config.defaultThreshold = *threshold;
        } else if (!argument.empty() && argument[0] != '-') {
            positional.push_back(argument);
        } else {
            return usage();
        }
    }
    try {
        if (writeBundle) {
            if (positional.size() != 1) return usage();
            std::cout << testsupport::writeVadBundle(fs::path(positional[0]) / "silero-vad").string() << "\n";
            return 0;
        }
        if (positional.size() != 2) return usage();
        const std::optional<fs::path> bundle = findBundle(positional[1]);
        if (!bundle) {
            std::cerr << "vadrun: no " << testsupport::kVadBundleName << " in " << positional[1] << "\n";
            return 1;
        }
        VadManager manager(config, ml::Model::load(*bundle));
        report(manager, AudioConverter().resampleAudioFile(positional[0]));
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "vadrun: " << error.what() << "\n";
        return 1;
    }
}
