// Runs the streaming speaker diarizer over an audio file and prints who spoke when as RTTM; writes
// the tiny bundle pair and a demo recording too. `diarize --help` lists the options.

#include "Sonalith/Diarizer/Core/DiarizerManager.hpp"
#include "Sonalith/Shared/DecimalText.hpp"
#include "Support/DiarizerModelSet.hpp"
#include "common/AudioFiles.hpp"
#include "common/CommandLine.hpp"
#include "common/RttmText.hpp"

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace sonalith;
using namespace sonalith::tools;

const ToolSpec& spec() {
    static const ToolSpec tool{
        .name = "diarize",
        .usages = {"[options] <audio-file> <models-directory>", "--write-models <models-directory>",
                   "--write-demo <wav-file>"},
        .description =
            "Prints who spoke when in <audio-file> (converted to 16 kHz mono). The models are\n"
            "<models-directory>/speaker-diarization/{pyannote_segmentation,wespeaker_v2}.mlmodelc (or the two\n"
            "bundles directly inside <models-directory>), loaded from disk, never downloaded.\n"
            "--write-models writes the tiny pair there, --write-demo a 25 s recording of two voices it knows:\n"
            "  diarize --write-models m --write-demo demo.wav && diarize demo.wav m\n"
            "\n" +
            std::string(kRttmHelp) +
            "\nWhere overlapping chunks both heard a turn, their pieces are joined into one line.",
        .options = {numberOption("--threshold", "T", "clustering threshold", 0.0, 2.0),
                    countOption("--chunk", "S", "length of a chunk", 1, 10, "seconds"),
                    countOption("--overlap", "S", "overlap of neighbouring chunks, shorter than a chunk", 0, 9, "seconds"),
                    pathOption("--write-models", "FOLDER", "write the tiny bundle pair into FOLDER/speaker-diarization"),
                    pathOption("--write-demo", "FILE", "write the demo recording as a WAV file")}};
    return tool;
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

// One turn per stretch of a speaker's speech: the diarizer reports each chunk's segments on their
// own, so speech in the overlap of two chunks comes once from each.
std::vector<SpeakerTurn> speakerTurns(const std::vector<TimedSpeakerSegment>& segments) {
    std::vector<SpeakerTurn> pieces;
    for (const TimedSpeakerSegment& segment : segments) {
        pieces.push_back({segment.speakerId, segment.startTimeSeconds, segment.endTimeSeconds});
    }
    std::stable_sort(pieces.begin(), pieces.end(),
                     [](const SpeakerTurn& a, const SpeakerTurn& b) { return a.startSeconds < b.startSeconds; });
    std::vector<SpeakerTurn> turns;
    std::map<std::string, std::size_t> openTurn;  // each speaker's latest turn in `turns`
    for (const SpeakerTurn& piece : pieces) {
        const auto open = openTurn.find(piece.speaker);
        if (open != openTurn.end() && piece.startSeconds <= turns[open->second].endSeconds) {
            SpeakerTurn& turn = turns[open->second];
            turn.endSeconds = std::max(turn.endSeconds, piece.endSeconds);
            continue;
        }
        openTurn[piece.speaker] = turns.size();
        turns.push_back(piece);
    }
    return turns;
}

int writeRequested(const CommandLine& line) {
    line.expectPositional({});
    line.refuseAll({"--threshold", "--chunk", "--overlap"}, "--write-models or --write-demo");
    if (const auto models = line.text("--write-models")) {
        const fs::path folder = fs::path(*models) / "speaker-diarization";
        testsupport::writeDiarizerBundles(folder);
        std::cout << folder.string() << "\n";
    }
    if (const auto demo = line.text("--write-demo")) writeWavFile(*demo, demoRecording(), 16000, false);
    return 0;
}

DiarizerConfig configOf(const CommandLine& line) {
    DiarizerConfig config;
    if (const auto threshold = line.number("--threshold")) config.clusteringThreshold = static_cast<float>(*threshold);
    // Whole seconds, as the diarizer cuts them: a fraction would be rounded there, and an overlap
    // that rounds up to the chunk's length would only fail inside the diarizer.
    if (const auto chunk = line.count("--chunk")) config.chunkDuration = static_cast<float>(*chunk);
    if (const auto overlap = line.count("--overlap")) config.chunkOverlap = static_cast<float>(*overlap);
    if (config.chunkOverlap >= config.chunkDuration) {
        throw UsageError("--overlap must be shorter than the chunk (" + decimalText(config.chunkDuration) + " seconds; got " +
                         decimalText(config.chunkOverlap) + ")");
    }
    return config;
}

int run(const CommandLine& line) {
    if (line.has("--write-models") || line.has("--write-demo")) return writeRequested(line);
    line.expectPositional({"<audio-file>", "<models-directory>"});
    const DiarizerConfig config = configOf(line);
    const std::optional<fs::path> folder = findFolder(line.positional()[1]);
    if (!folder) {
        throw std::runtime_error("no " + std::string(testsupport::kDiarizerSegmentationBundle) + " and " +
                                 std::string(testsupport::kDiarizerEmbeddingBundle) + " in " + line.positional()[1]);
    }
    const std::vector<float> samples = readAudioFile(line.positional()[0]);
    DiarizerManager manager(config);
    manager.initialize(DiarizerModels::load(*folder / testsupport::kDiarizerSegmentationBundle,
                                            *folder / testsupport::kDiarizerEmbeddingBundle));
    printRttm(line.positional()[0], speakerTurns(manager.performCompleteDiarization(samples).segments));
    return 0;
}

}  // namespace

int main(int argc, char** argv) { return runTool(spec(), argc, argv, run); }
