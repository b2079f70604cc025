// Diarizes an audio file with the streaming or the offline Sortformer diarizer and prints who
// spoke when.
//
//   sortformer [--stream] <audio-file> <model>     streaming diarizer (whole recording, or with
//                                                  --stream fed in 0.48 s pieces as a live stream)
//   sortformer --offline <audio-file> <model>      offline diarizer
//   sortformer --write-models <folder>             the tiny tone-driven bundles
//   sortformer --write-demo <wav-file>             a 12 s recording of three tones they understand
//
// <model> is a compiled bundle (".mlmodelc", loaded as it is) or a model package (compiled
// first); nothing is downloaded. The audio is converted to 16 kHz mono first.
//
// Output lines:   segment <start seconds> <end seconds> <speaker label>

#include "Platform/ModelRuntime/Model.hpp"
#include "Sonalith/Diarizer/Sortformer/Offline/OfflineSortformerDiarizer.hpp"
#include "Sonalith/Diarizer/Sortformer/SortformerDiarizer.hpp"
#include "Sonalith/Shared/AudioConverter.hpp"
#include "timeline/TimelineSegmentsText.hpp"
#include "Sonalith/Shared/AudioWAV.hpp"
#include "Support/SortformerModelSet.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace sonalith;
using tools::printSegments;

int usage() {
    std::cerr << "usage: sortformer [--stream | --offline] <audio-file> <model>\n"
                 "       sortformer --write-models <folder>\n"
                 "       sortformer --write-demo <wav-file>\n";
    return 2;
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

void writeDemo(const fs::path& path) {
    constexpr std::int64_t second = 16000;
    const std::vector<float> samples = testsupport::sortformerToneAudio(
        12 * second, {{1 * second, 4 * second, 0}, {5 * second, 8 * second, 2}, {9 * second, 11 * second, 1}});
    const std::vector<uint8_t> bytes = AudioWAV::data(samples, 16000, false);
    const fs::path partial = path.string() + ".partial";
    std::ofstream(partial, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    fs::rename(partial, path);
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const std::vector<std::string> args(argv + 1, argv + argc);
        if (args.size() == 2 && args[0] == "--write-models") {
            testsupport::writeSortformerStreamingBundle(fs::path(args[1]) / "SortformerTiny.mlmodelc");
            testsupport::writeSortformerOfflineBundle(fs::path(args[1]) / "SortformerOfflineTiny.mlmodelc");
            return 0;
        }
        if (args.size() == 2 && args[0] == "--write-demo") {
            writeDemo(args[1]);
            return 0;
        }
        const bool offline = args.size() == 3 && args[0] == "--offline";
        const bool live = args.size() == 3 && args[0] == "--stream";
        if (args.size() != 2 && !offline && !live) return usage();
        const fs::path audioFile = args[args.size() - 2];
        const fs::path model = args[args.size() - 1];
        const std::vector<float> audio = AudioConverter(16000.0).resampleAudioFile(audioFile);
        printSegments(offline ? *runOffline(audio, model) : *runStreaming(audio, model, live));
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "sortformer: " << error.what() << "\n";
        return 1;
    }
}
