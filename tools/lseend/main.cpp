// Diarizes an audio file with the LS-EEND diarizer and prints who spoke when.
//
//   lseend [--stream] <audio-file> <model.mlmodelc>   whole recording (or, with --stream, fed in
//                                                     100 ms pieces as a live stream)
//   lseend --write-model <folder>                     the tiny tone-driven bundle (32 mel bands,
//                                                     slot s listens to bands 8 s to 8 s + 7)
//
// The model is loaded from disk, never downloaded; its "config" metadata gives every size. The
// audio is converted to the model's rate first.
//
// Output lines:   segment <start seconds> <end seconds> <speaker label>

#include "Sonalith/Diarizer/LS-EEND/LSEENDDiarizer.hpp"
#include "Sonalith/Shared/AudioConverter.hpp"
#include "timeline/TimelineSegmentsText.hpp"
#include "Support/LSEENDModelSet.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

namespace {

using namespace sonalith;
using tools::printSegments;
namespace fs = std::filesystem;

int usage() {
    std::cerr << "usage: lseend [--stream] <audio-file> <model.mlmodelc>\n"
                 "       lseend --write-model <folder>\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const std::vector<std::string> args(argv + 1, argv + argc);
        if (args.size() == 2 && args[0] == "--write-model") {
            testsupport::writeLSEENDBundle(fs::path(args[1]) / "LSEENDTiny.mlmodelc");
            return 0;
        }
        const bool live = args.size() == 3 && args[0] == "--stream";
        if (args.size() != 2 && !live) return usage();
        LSEENDDiarizer diarizer(std::make_shared<LSEENDModel>(args[args.size() - 1]));
        const auto rate = static_cast<double>(*diarizer.targetSampleRate());
        const std::vector<float> audio = AudioConverter(rate).resampleAudioFile(args[args.size() - 2]);
        if (!live) {
            printSegments(*diarizer.processComplete(audio, std::nullopt, std::nullopt, true, {}));
            return 0;
        }
        const auto piece = static_cast<std::size_t>(rate / 10);
        for (std::size_t at = 0; at < audio.size(); at += piece) {
            diarizer.process(std::span<const float>(audio).subspan(at, std::min(piece, audio.size() - at)), std::nullopt);
        }
        diarizer.finalizeSession();
        printSegments(*diarizer.timeline());
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "lseend: " << error.what() << "\n";
        return 1;
    }
}
