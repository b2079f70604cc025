// Runs the streaming speaker diarizer over an audio file and prints who spoke when.
//
//   diarize [--threshold T] [--chunk S] [--overlap S] <audio-file> <models-directory>
//   diarize --write-models <models-directory>
//   diarize --write-demo <wav-file>
//
// The models are <models-directory>/speaker-diarization/{pyannote_segmentation,wespeaker_v2}.mlmodelc
// (or the two bundles directly inside <models-directory>); they are loaded from disk, never
// downloaded. The audio is converted to 16 kHz mono first. --write-models writes the tiny test
// pair there (even samples carry a powerset class, odd samples a voice), and --write-demo a 25 s
// recording of two voices that the tiny pair understands, for trying the tool without real weights.
//
// Output lines:
//   segment <start seconds> <end seconds> <speaker id> <quality>
//   speaker <id> <seconds of speech>

#include "Sonalith/Diarizer/Core/DiarizerManager.hpp"
#include "Sonalith/Shared/AudioConverter.hpp"
#include "Sonalith/Shared/AudioWAV.hpp"
#include "Support/DiarizerModelSet.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace sonalith;

int usage() {
    std::cerr << "usage: diarize [--threshold T] [--chunk S] [--overlap S] <audio-file> <models-directory>\n"
                 "       diarize --write-models <models-directory>\n"
                 "       diarize --write-demo <wav-file>\n";
    return 2;
}

std::optional<fs::path> findFolder(const fs::path& modelsDirectory) {
    for (const fs::path& candidate : {modelsDirectory / "speaker-diarization", modelsDirectory}) {
        if (fs::is_directory(candidate / testsupport::kDiarizerSegmentationBundle) &&
            fs::is_directory(candidate / testsupport::kDiarizerEmbeddingBundle)) {
            return candidate;
        }
    }
    return std::nullopt;
}

std::optional<float> parseNumber(const char* text, float lowest, float highest) {
    char* end = nullptr;
    const float value = std::strtof(text, &end);
    if (end == text || *end != '\0' || !(value >= lowest && value <= highest)) return std::nullopt;
    return value;
}

// Two voices taking turns, one of them again after a pause, and both at once for a moment.
std::vector<float> demoRecording() {
    using testsupport::DiarizerTurn;
    constexpr std::int64_t second = 16000;
    return testsupport::diarizerAudio(25 * second, {DiarizerTurn{0, 4 * second, 1, 21},
                                                    DiarizerTurn{4 * second, 9 * second, 2, 42},
                                                    DiarizerTurn{9 * second, 10 * second, 4, 21},
                                                    DiarizerTurn{12 * second, 17 * second, 1, 42},
                                                    DiarizerTurn{19 * second, 24 * second, 3, 21}});
}

void writeDemo(const fs::path& path) {
    const std::vector<float> samples = demoRecording();
    const std::vector<uint8_t> bytes = AudioWAV::data(samples, 16000, false);
    const fs::path partial = path.string() + ".partial";
    std::ofstream(partial, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                   static_cast<std::streamsize>(bytes.size()));
    fs::rename(partial, path);
}

void report(const DiarizationResult& result, const SpeakerManager& speakers) {
    for (const TimedSpeakerSegment& segment : result.segments) {
        std::printf("segment %.3f %.3f %s %.3f\n", static_cast<double>(segment.startTimeSeconds),
                    static_cast<double>(segment.endTimeSeconds), segment.speakerId.c_str(),
                    static_cast<double>(segment.qualityScore));
    }
    for (const Speaker& speaker : speakers.getSpeakerList()) {
        std::printf("speaker %s %.3f\n", speaker.id().c_str(), static_cast<double>(speaker.duration));
    }
}

struct Options {
    DiarizerConfig config;
    std::vector<std::string> positional;
    std::optional<std::string> writeModels;
    std::optional<std::string> writeDemo;
};

std::optional<Options> parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        const bool hasValue = i + 1 < argc;
        std::optional<float> number;
        if (argument == "--write-models" && hasValue) {
            options.writeModels = argv[++i];
        } else if (argument == "--write-demo" && hasValue) {
            options.writeDemo = argv[++i];
        } else if (argument == "--threshold" && hasValue && (number = parseNumber(argv[++i], 0.0F, 2.0F))) {
            options.config.clusteringThreshold = *number;
        } else if (argument == "--chunk" && hasValue && (number = parseNumber(argv[++i], 1.0F, 10.0F))) {
            options.config.chunkDuration = *number;
        } else if (argument == "--overlap" && hasValue && (number = parseNumber(argv[++i], 0.0F, 9.0F))) {
            options.config.chunkOverlap = *number;
        } else if (!argument.empty() && argument[0] != '-') {
            options.positional.push_back(argument);
        } else {
            return std::nullopt;
        }
    }
    return options;
}

}  // namespace

int main(int argc, char** argv) {
    const std::optional<Options> options = parse(argc, argv);
    if (!options) return usage();
    try {
        if (options->writeModels || options->writeDemo) {
            if (!options->positional.empty()) return usage();
            if (options->writeModels) {
                const fs::path folder = fs::path(*options->writeModels) / "speaker-diarization";
                testsupport::writeDiarizerBundles(folder);
                std::cout << folder.string() << "\n";
            }
            if (options->writeDemo) writeDemo(*options->writeDemo);
            return 0;
        }
        if (options->positional.size() != 2) return usage();
        const std::optional<fs::path> folder = findFolder(options->positional[1]);
        if (!folder) {
            std::cerr << "diarize: no " << testsupport::kDiarizerSegmentationBundle << " and "
                      << testsupport::kDiarizerEmbeddingBundle << " in " << options->positional[1] << "\n";
            return 1;
        }
        DiarizerManager manager(options->config);
        manager.initialize(DiarizerModels::load(*folder / testsupport::kDiarizerSegmentationBundle,
                                                *folder / testsupport::kDiarizerEmbeddingBundle));
        const std::vector<float> samples = AudioConverter().resampleAudioFile(options->positional[0]);
        report(manager.performCompleteDiarization(samples), manager.speakerManager());
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "diarize: " << error.what() << "\n";
        return 1;
    }
}
