// Runs the streaming speaker diarizer over an audio file and prints who spoke when as RTTM; writes
// the tiny bundle pair and a demo recording too. `diarize --help` lists the options.

#include "Sonalith/Diarizer/Core/DiarizerManager.hpp"
#include "Sonalith/Shared/DecimalText.hpp"
#include "Support/DiarizerModelSet.hpp"
#include "common/AudioFiles.hpp"
#include "common/CommandLine.hpp"
#include "common/RttmText.hpp"
#include "common/SetWriting.hpp"
#include "common/TerminalProgress.hpp"
#include "common/ToolOptions.hpp"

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
    // The help's defaults are read from a default-constructed `DiarizerConfig`, the same starting
    // point `configOf` uses, so the help and the run agree.
    static const DiarizerConfig defaults;
    static const ToolSpec tool{
        .name = "diarize",
        .usages = {"[options] --models DIR <audio-file>", "--write-set DIR"},
        .description =
            "Prints who spoke when in <audio-file> (converted to 16 kHz mono). The models are\n"
            "DIR/speaker-diarization/{pyannote_segmentation,wespeaker_v2}.mlmodelc (or the two bundles\n"
            "directly inside DIR), loaded from disk, never downloaded. --write-set writes the tiny pair\n"
            "there and DIR/demo.wav, a 25 s recording of two voices it knows:\n"
            "  diarize --write-set m && diarize --models m m/demo.wav\n"
            "\n" +
            std::string(kRttmHelp) +
            "\nWhere overlapping chunks both heard a turn, their pieces are joined into one line.",
        .options = {modelsOption("the segmentation and embedding bundles"),
                    thresholdOption("the cosine distance between a stretch of speech and a known speaker's voice "
                                    "print: within 1.2 x T it is that speaker, else a new one (lower T, more speakers)",
                                    0.0, 2.0, decimalText(defaults.clusteringThreshold)),
                    withDefault(countOption("--chunk", "S", "length of a chunk", 1, 10, "seconds"),
                                fixedDecimalText(defaults.chunkDuration, 0)),
                    withDefault(countOption("--overlap", "S", "overlap of neighbouring chunks, shorter than a chunk", 0,
                                            9, "seconds"),
                                fixedDecimalText(defaults.chunkOverlap, 0)),
                    writeSetOption("(and DIR/demo.wav, 25 s of two voices)")},
        .takesFileNames = true};
    return tool;
}

std::optional<fs::path> findFolder(const fs::path& modelsDirectory) {
    // `DIR/speaker-diarization` is tried first, which is where `--write-set` puts the pair, then
    // `DIR` itself. The first folder that holds both bundles as directories wins.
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
    // At 16000 samples per second, the clip is 25 × 16000 = 400000 samples long.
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
    // Copies each segment into a turn carrying its speaker id and its start and end seconds.
    std::vector<SpeakerTurn> pieces;
    for (const TimedSpeakerSegment& segment : segments) {
        pieces.push_back({segment.speakerId, segment.startTimeSeconds, segment.endTimeSeconds});
    }
    // Sorting by start is what makes merging against only each speaker's latest turn enough.
    // `stable_sort` keeps pieces with equal starts in the diarizer's order.
    std::stable_sort(pieces.begin(), pieces.end(),
                     [](const SpeakerTurn& a, const SpeakerTurn& b) { return a.startSeconds < b.startSeconds; });
    std::vector<SpeakerTurn> turns;
    std::map<std::string, std::size_t> openTurn;  // each speaker's latest turn in `turns`
    for (const SpeakerTurn& piece : pieces) {
        const auto open = openTurn.find(piece.speaker);
        // A piece that starts at or before the end of its speaker's latest turn extends that turn.
        // For example, pieces at 0–5 s and 4–7 s become 0–7 s, while a later piece at 8–9 s opens
        // a new turn.
        if (open != openTurn.end() && piece.startSeconds <= turns[open->second].endSeconds) {
            SpeakerTurn& turn = turns[open->second];
            // `max` keeps the turn's end when a piece lies wholly inside it, such as 1–2 s inside
            // 0–7 s.
            turn.endSeconds = std::max(turn.endSeconds, piece.endSeconds);
            continue;
        }
        // The index is recorded before `push_back`, so it points at the new turn.
        openTurn[piece.speaker] = turns.size();
        turns.push_back(piece);
    }
    return turns;
}

int writeSet(const CommandLine& line) {
    line.expectPositional({});
    // These options only affect a diarization run, so `--write-set` refuses them.
    line.refuseAll({"--models", "--threshold", "--chunk", "--overlap"}, "--write-set");
    const std::string folder = *line.text("--write-set");
    // The bundles go under `speaker-diarization`, which is the first place `findFolder` looks.
    writeSetInto(line, [](const fs::path& set) {
        testsupport::writeDiarizerBundles(set / "speaker-diarization");
        writeWavFile(set / "demo.wav", demoRecording(), 16000, false);
        return std::vector<fs::path>{set / "speaker-diarization", set / "demo.wav"};
    });
    // Suggests diarizing the demo with the folder that was just written.
    printTryCommand({"diarize", "--models", folder, (fs::path(folder) / "demo.wav").string()});
    return 0;
}

DiarizerConfig configOf(const CommandLine& line) {
    DiarizerConfig config;
    if (const auto threshold = line.number("--threshold")) config.clusteringThreshold = static_cast<float>(*threshold);
    // Whole seconds, as the diarizer cuts them: a fraction would be rounded there, and an overlap
    // that rounds up to the chunk's length would only fail inside the diarizer.
    if (const auto chunk = line.count("--chunk")) config.chunkDuration = static_cast<float>(*chunk);
    if (const auto overlap = line.count("--overlap")) config.chunkOverlap = static_cast<float>(*overlap);
    // The check runs after both options are applied, so a given value is compared with the other's
    // default too; for example, `--chunk 2 --overlap 2` is refused.
    if (config.chunkOverlap >= config.chunkDuration) {
        throw UsageError("--overlap must be shorter than the chunk (" + decimalText(config.chunkDuration) + " seconds; got " +
                         decimalText(config.chunkOverlap) + ")");
    }
    return config;
}

int run(const CommandLine& line) {
    if (line.has("--write-set")) return writeSet(line);
    line.expectPositional({"<audio-file>"});
    const DiarizerConfig config = configOf(line);
    // Options are checked before the models folder, and both are checked before any audio is read.
    const fs::path models = requiredModelsFolder(line, "diarize --write-set DIR");
    const std::optional<fs::path> folder = findFolder(models);
    if (!folder) {
        throw std::runtime_error(missingSetAdvice("diarizer pair (" + std::string(testsupport::kDiarizerSegmentationBundle) +
                                                      " and " + testsupport::kDiarizerEmbeddingBundle + ")",
                                                  models, "diarize --write-set " + models.string(), false));
    }
    // The audio is read before the bundles load, so a bad audio file fails without loading models.
    const std::vector<float> samples = readAudioFile(line.positional()[0]);
    DiarizerManager manager(config);
    manager.initialize(DiarizerModels::load(*folder / testsupport::kDiarizerSegmentationBundle,
                                            *folder / testsupport::kDiarizerEmbeddingBundle));
    TerminalProgress progress("diarizing");
    const DiarizationResult result =
        manager.performCompleteDiarization(samples, 16000, 0, [&progress](double fraction) { progress.update(fraction); });
    progress.finish();
    // The audio file's path is passed along with the merged turns, so each output line names that
    // file.
    printRttm(line.positional()[0], speakerTurns(result.segments));
    return 0;
}

}  // namespace

int main(int argc, char** argv) { return runTool(spec(), argc, argv, run); }
