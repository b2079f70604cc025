// Runs the offline speaker diarizer over a whole audio file and prints who spoke when as RTTM;
// writes the tiny offline set and a demo recording too. `offlinediarize --help` lists the options.

#include "Sonalith/Diarizer/Offline/Core/OfflineDiarizationError.hpp"
#include "Sonalith/Diarizer/Offline/Core/OfflineDiarizerManager.hpp"
#include "Sonalith/ModelNames.hpp"
#include "Sonalith/Repo.hpp"
#include "Sonalith/Shared/AudioSourceFactory.hpp"
#include "Sonalith/Shared/DecimalText.hpp"
#include "Sonalith/Shared/Download/ModelCache.hpp"
#include "Sonalith/Shared/Download/ModelHub.hpp"
#include "Sonalith/Shared/StringUtils.hpp"
#include "Support/OfflineDiarizerModelSet.hpp"
#include "common/AudioFiles.hpp"
#include "common/CommandLine.hpp"
#include "common/ReportLines.hpp"
#include "common/RttmText.hpp"
#include "common/SetWriting.hpp"
#include "common/TerminalProgress.hpp"
#include "common/ToolOptions.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace sonalith;
using namespace sonalith::tools;

const ToolSpec& spec() {
    // A default-built config supplies the --threshold default shown in the help, so the help
    // always matches what the diarizer starts with.
    static const OfflineDiarizerConfig defaults;
    static const ToolSpec tool{
        .name = "offlinediarize",
        .usages = {"[options] [--models DIR] <audio-file>", "--write-set DIR"},
        .description =
            "Prints who spoke when in the whole of <audio-file>. The models are the offline set in\n"
            "DIR/speaker-diarization (\"Segmentation\", \"FBank\", \"Embedding\" and \"PldaRho\" bundles and\n"
            "\"plda-parameters.json\"), read from disk only unless --online lets missing files be fetched\n"
            "there. --write-set writes the tiny set and DIR/demo.wav, a 30 s recording of two speakers it\n"
            "knows:\n"
            "  offlinediarize --write-set m && offlinediarize --models m m/demo.wav\n"
            "\n" +
            std::string(kRttmHelp) +
            "\n"
            "After the speakers, the seconds each stage took:\n"
            "  timings <segmentation> <embedding> <clustering> <post-processing> <total>",
        .options = {modelsOption("the offline set's speaker-diarization folder",
                                 OfflineDiarizerModels::defaultModelsDirectory().string()),
                    withDefault(numberAboveOption("--threshold", "T",
                                                  "the cosine similarity of speaker embeddings at which the first "
                                                  "clustering stops joining them (it cuts where unit embeddings lie "
                                                  "sqrt(2 - 2T) apart, before VBx refines the speakers): higher T, "
                                                  "more speakers; from 1 up every value acts as 1",
                                                  0.0, std::sqrt(2.0)),
                                decimalText(defaults.clustering.threshold)),
                    withDefault(countOption("--speakers", "N", "exact number of speakers", 1, 1000), "found by clustering"),
                    withDefault(countOption("--min-speakers", "N", "least number of speakers", 1, 1000), "none"),
                    withDefault(countOption("--max-speakers", "N", "largest number of speakers", 1, 1000), "none"),
                    pathOption("--export", "FILE",
                               "write the speaker embeddings to FILE as JSON; when FILE is standard output, "
                               "the RTTM goes to standard error"),
                    onlineOption(),
                    writeSetOption("(and DIR/demo.wav, 30 s of two speakers)")},
        .takesFileNames = true};
    return tool;
}

// Only the options that were given override the config's defaults. --export also decides, through
// ReportLines in run, where the RTTM goes.
OfflineDiarizerConfig configOf(const CommandLine& line) {
    OfflineDiarizerConfig config;
    OfflineDiarizerConfig::Clustering& clustering = config.clustering;
    if (const auto threshold = line.number("--threshold")) clustering.threshold = *threshold;
    if (const auto speakers = line.count("--speakers")) clustering.numSpeakers = *speakers;
    if (const auto least = line.count("--min-speakers")) clustering.minSpeakers = *least;
    if (const auto most = line.count("--max-speakers")) clustering.maxSpeakers = *most;
    if (const auto file = line.text("--export")) config.exportSettings.embeddingsPath = *file;
    // The diarizer's own rules, before any audio is read or model loaded: speaker counts that
    // contradict each other are a command line to correct.
    try {
        config.validate();
    } catch (const OfflineDiarizationError& error) {
        // A contradiction in the config surfaces as a UsageError, so it is reported as a command
        // line to correct rather than as a failed run.
        throw UsageError(error.what());
    }
    return config;
}

// Each segment becomes a speaker turn for the shared RTTM printer. The stage timings go to
// standard error, and only when the result carries them.
void report(const fs::path& audioFile, const DiarizationResult& result, const ReportLines& lines) {
    std::vector<SpeakerTurn> turns;
    for (const TimedSpeakerSegment& segment : result.segments) {
        turns.push_back({segment.speakerId, segment.startTimeSeconds, segment.endTimeSeconds});
    }
    printRttm(audioFile, std::move(turns), lines);
    if (const auto& t = result.timings) {
        std::fprintf(stderr, "timings %.3f %.3f %.3f %.3f %.3f\n", t->segmentationSeconds, t->embeddingExtractionSeconds,
                     t->speakerClusteringSeconds, t->postProcessingSeconds, t->totalProcessingSeconds);
    }
}

int writeSet(const CommandLine& line) {
    line.expectPositional({});
    // Every run option is refused, because --write-set writes the set and stops without diarizing.
    line.refuseAll({"--models", "--threshold", "--speakers", "--min-speakers", "--max-speakers", "--export", "--online"},
                   "--write-set");
    const std::string folder = *line.text("--write-set");
    // The set is written under DIR in the diarizer repo's folder name, the same subfolder
    // requireCompleteSet checks below a --models root. So `--models DIR` finds what `--write-set
    // DIR` wrote.
    const fs::path models = Repo(Repo::diarizer).folderName();
    writeSetInto(line, [&](const fs::path& set) {
        testsupport::writeOfflineDiarizerSet(set / models);
        writeWavFile(set / "demo.wav",
                     testsupport::offlineTwoSpeakerAudio(testsupport::kOfflineDemoSeconds, testsupport::offlineDemoTurns()),
                     16000, false);
        return std::vector<fs::path>{set / models, set / "demo.wav"};
    });
    printTryCommand({"offlinediarize", "--models", folder, (fs::path(folder) / "demo.wav").string()});
    return 0;
}

// Offline, a set with files missing is refused here, naming them once: the model hub would log
// the list at every level it passes through before the same error reached the user.
void requireCompleteSet(const CommandLine& line, const fs::path& modelsRoot) {
    // The required names are those of the diarizer's "offline" variant, each checked against this
    // folder.
    const fs::path folder = modelsRoot / Repo(Repo::diarizer).folderName();
    const std::vector<std::string> missing =
        ModelCache::missingModels(folder, ModelNames::getRequiredModelNames(Repo::diarizer, "offline"));
    if (missing.empty()) return;
    const std::string names = StringUtils::joined(missing, ", ");
    // The advice repeats the user's own --models text, or "DIR" when --models was not given.
    const std::string writeCommand = "offlinediarize --write-set " + line.text("--models").value_or("DIR");
    throw std::runtime_error(missingSetAdvice("offline diarizer set (missing " + names + ")", folder, writeCommand, true));
}

OfflineDiarizerModels loadModels(const fs::path& modelsRoot) {
    // The loading progress follows the fraction of the download completed.
    TerminalProgress progress("loading models");
    OfflineDiarizerModels models = OfflineDiarizerModels::load(
        modelsRoot, std::nullopt, [&progress](const DownloadProgress& done) { progress.update(done.fractionCompleted); });
    progress.finish();
    return models;
}

DiarizationResult diarize(OfflineDiarizerManager& manager, const DiskBackedSourceResult& loaded) {
    TerminalProgress progress("diarizing");
    DiarizationResult result =
        manager.process(loaded.source, loaded.loadDuration, [&progress](int64_t chunk, int64_t expected) {
            // The expected chunk count is floored at 1, so an expected count of 0 shows 0 rather
            // than dividing by zero. For example, chunk 3 of 12 shows 0.25.
            progress.update(static_cast<double>(chunk) / static_cast<double>(std::max<int64_t>(expected, 1)));
        });
    progress.finish();
    return result;
}

// The file is converted on disk, as the manager does, so a long recording never sits in memory;
// an empty file is refused before the models load, and a recording without speech is a result,
// not a failure.
int run(const CommandLine& line) {
    if (line.has("--write-set")) return writeSet(line);
    line.expectPositional({"<audio-file>"});
    // The config is built and checked before anything else, so a contradictory command line fails
    // before any audio is read or any model is loaded.
    const OfflineDiarizerConfig config = configOf(line);
    const fs::path modelsRoot = line.text("--models").value_or(OfflineDiarizerModels::defaultModelsDirectory().string());
    // Offline is the default, and only --online lets missing files be fetched.
    ModelHub::setOfflineMode(!line.has("--online"));
    // Files are checked here only when offline. With --online, missing files are left for the load
    // to fetch.
    if (ModelHub::offlineMode()) requireCompleteSet(line, modelsRoot);
    const fs::path audioFile = line.positional()[0];
    // When the export file is standard output, the RTTM goes to standard error, as the help
    // states.
    const ReportLines lines(config.exportSettings.embeddingsPath);
    const DiskBackedSourceResult loaded =
        AudioSourceFactory().makeDiskBackedSource(audioFile, static_cast<int>(config.segmentation.sampleRate));
    // The destructor calls the source's cleanup() whether run returns or throws from here on,
    // including when the empty-file check or the model load fails.
    struct CleanupOnExit {
        const DiskBackedAudioSampleSource& source;
        ~CleanupOnExit() { source.cleanup(); }
    } cleanupOnExit{loaded.source};
    // An empty file is refused here, before the models load.
    if (loaded.source.sampleCount() == 0) throw std::runtime_error(audioFile.string() + " holds no audio");
    OfflineDiarizerManager manager(config);
    manager.initialize(loadModels(modelsRoot));
    try {
        report(audioFile, diarize(manager, loaded), lines);
    } catch (const OfflineDiarizationError& error) {
        // A recording with no speech prints an RTTM with no turns and still returns 0. Every other
        // diarization error is rethrown.
        if (error.kind != OfflineDiarizationError::Kind::noSpeechDetected) throw;
        printRttm(audioFile, {}, lines);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) { return runTool(spec(), argc, argv, run); }
