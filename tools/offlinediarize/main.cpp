// Runs the offline speaker diarizer over a whole audio file and prints who spoke when.
//
//   offlinediarize [--threshold T] [--speakers N] [--min-speakers N] [--max-speakers N]
//                  [--export FILE] [--download] <audio-file> <models-directory>
//   offlinediarize --write-models <models-directory>
//   offlinediarize --write-demo <wav-file>
//
// The models are the offline set in <models-directory>/speaker-diarization ("Segmentation",
// "FBank", "Embedding" and "PldaRho" bundles and "plda-parameters.json"). They are read from disk
// only, unless --download lets missing files come from the model registry. The audio is decoded
// and converted to 16 kHz mono on disk first. --write-models writes the tiny test set there (a
// frame's mean level picks the class, two tones tell the speakers apart) and --write-demo a 30 s
// recording of two such speakers, for trying the tool without real weights.
//
// Output lines:
//   segment <start seconds> <end seconds> <speaker id>
//   speaker <id> <seconds of speech>
//   timings <segmentation> <embedding> <clustering> <post-processing> <total> (seconds)

#include "Sonalith/Diarizer/Offline/Core/OfflineDiarizerManager.hpp"
#include "Sonalith/Shared/AtomicFileWrite.hpp"
#include "Sonalith/Shared/AudioWAV.hpp"
#include "Sonalith/Shared/Download/ModelHub.hpp"
#include "Support/OfflineDiarizerModelSet.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace sonalith;

int usage() {
    std::cerr << "usage: offlinediarize [--threshold T] [--speakers N] [--min-speakers N] [--max-speakers N]\n"
                 "                      [--export FILE] [--download] <audio-file> <models-directory>\n"
                 "       offlinediarize --write-models <models-directory>\n"
                 "       offlinediarize --write-demo <wav-file>\n";
    return 2;
}

std::optional<double> parseNumber(const char* text, double lowest, double highest) {
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    if (end == text || *end != '\0' || !(value >= lowest && value <= highest)) return std::nullopt;
    return value;
}

std::optional<int64_t> parseCount(const char* text) {
    const std::optional<double> value = parseNumber(text, 1, 1000);
    if (!value || *value != static_cast<double>(static_cast<int64_t>(*value))) return std::nullopt;
    return static_cast<int64_t>(*value);
}

struct Options {
    OfflineDiarizerConfig config;
    bool download = false;
    std::vector<std::string> positional;
    std::optional<std::string> writeModels;
    std::optional<std::string> writeDemo;
};

// Applies one option that takes a value; false for an unknown option or a bad value.
bool applyValue(const std::string& option, const char* value, Options& options) {
    OfflineDiarizerConfig::Clustering& clustering = options.config.clustering;
    if (option == "--write-models") return (options.writeModels = value).has_value();
    if (option == "--write-demo") return (options.writeDemo = value).has_value();
    if (option == "--export") return (options.config.exportSettings.embeddingsPath = value).has_value();
    if (option == "--threshold") {
        const std::optional<double> threshold = parseNumber(value, -1.0, 1.0);
        if (threshold) clustering.threshold = *threshold;
        return threshold.has_value();
    }
    std::optional<int64_t>* count = option == "--speakers"       ? &clustering.numSpeakers
                                    : option == "--min-speakers" ? &clustering.minSpeakers
                                    : option == "--max-speakers" ? &clustering.maxSpeakers
                                                                 : nullptr;
    return count != nullptr && (*count = parseCount(value)).has_value();
}

std::optional<Options> parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--download") {
            options.download = true;
        } else if (!argument.empty() && argument[0] != '-') {
            options.positional.push_back(argument);
        } else if (i + 1 >= argc || !applyValue(argument, argv[++i], options)) {
            return std::nullopt;
        }
    }
    return options;
}

void report(const DiarizationResult& result) {
    std::map<std::string, double> speech;
    for (const TimedSpeakerSegment& segment : result.segments) {
        std::printf("segment %.3f %.3f %s\n", static_cast<double>(segment.startTimeSeconds),
                    static_cast<double>(segment.endTimeSeconds), segment.speakerId.c_str());
        speech[segment.speakerId] += static_cast<double>(segment.durationSeconds());
    }
    for (const auto& [speaker, seconds] : speech) std::printf("speaker %s %.3f\n", speaker.c_str(), seconds);
    if (const auto& t = result.timings) {
        std::printf("timings %.3f %.3f %.3f %.3f %.3f\n", t->segmentationSeconds, t->embeddingExtractionSeconds,
                    t->speakerClusteringSeconds, t->postProcessingSeconds, t->totalProcessingSeconds);
    }
}

int writeRequested(const Options& options) {
    if (!options.positional.empty()) return usage();
    if (options.writeModels) {
        const fs::path folder = fs::path(*options.writeModels) / "speaker-diarization";
        testsupport::writeOfflineDiarizerSet(folder);
        std::cout << folder.string() << "\n";
    }
    if (options.writeDemo) {
        const std::vector<uint8_t> bytes = AudioWAV::data(
            testsupport::offlineTwoSpeakerAudio(testsupport::kOfflineDemoSeconds, testsupport::offlineDemoTurns()), 16000, false);
        writeAtomically(*options.writeDemo, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::optional<Options> options = parse(argc, argv);
    if (!options) return usage();
    try {
        if (options->writeModels || options->writeDemo) return writeRequested(*options);
        if (options->positional.size() != 2) return usage();
        ModelHub::setOfflineMode(!options->download);
        OfflineDiarizerManager manager(options->config);
        manager.prepareModels(fs::path(options->positional[1]));
        report(manager.process(fs::path(options->positional[0])));
        return 0;
    } catch (const std::exception& failure) {
        std::cerr << "offlinediarize: " << failure.what() << "\n";
        return 1;
    }
}
