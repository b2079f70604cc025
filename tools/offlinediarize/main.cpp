// Runs the offline speaker diarizer over a whole audio file and prints who spoke when as RTTM;
// writes the tiny offline set and a demo recording too. `offlinediarize --help` lists the options.

#include "Sonalith/Diarizer/Offline/Core/OfflineDiarizationError.hpp"
#include "Sonalith/Diarizer/Offline/Core/OfflineDiarizerManager.hpp"
#include "Sonalith/Shared/AudioSourceFactory.hpp"
#include "Sonalith/Shared/Download/ModelHub.hpp"
#include "Support/OfflineDiarizerModelSet.hpp"
#include "common/AudioFiles.hpp"
#include "common/CommandLine.hpp"
#include "common/RttmText.hpp"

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
    static const ToolSpec tool{
        .name = "offlinediarize",
        .usages = {"[options] <audio-file> <models-directory>", "--write-models <models-directory>",
                   "--write-demo <wav-file>"},
        .description =
            "Prints who spoke when in the whole of <audio-file>. The models are the offline set in\n"
            "<models-directory>/speaker-diarization (\"Segmentation\", \"FBank\", \"Embedding\" and \"PldaRho\" bundles\n"
            "and \"plda-parameters.json\"), read from disk only unless --download lets missing files be fetched.\n"
            "--write-models writes the tiny set there, --write-demo a 30 s recording of two speakers it knows:\n"
            "  offlinediarize --write-models m --write-demo demo.wav && offlinediarize demo.wav m\n"
            "\n" +
            std::string(kRttmHelp) +
            "\n"
            "After the speakers, the seconds each stage took:\n"
            "  timings <segmentation> <embedding> <clustering> <post-processing> <total>",
        .options = {numberAboveOption("--threshold", "T", "clustering threshold", 0.0, std::sqrt(2.0)),
                    countOption("--speakers", "N", "exact number of speakers", 1, 1000),
                    countOption("--min-speakers", "N", "least number of speakers", 1, 1000),
                    countOption("--max-speakers", "N", "largest number of speakers", 1, 1000),
                    pathOption("--export", "FILE", "write the speaker embeddings to FILE"),
                    flagOption("--download", "allow downloading missing model files"),
                    pathOption("--write-models", "FOLDER", "write the tiny set into FOLDER/speaker-diarization"),
                    pathOption("--write-demo", "FILE", "write the demo recording as a WAV file")}};
    return tool;
}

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
        throw UsageError(error.what());
    }
    return config;
}

void report(const fs::path& audioFile, const DiarizationResult& result) {
    std::vector<SpeakerTurn> turns;
    for (const TimedSpeakerSegment& segment : result.segments) {
        turns.push_back({segment.speakerId, segment.startTimeSeconds, segment.endTimeSeconds});
    }
    printRttm(audioFile, std::move(turns));
    if (const auto& t = result.timings) {
        std::fprintf(stderr, "timings %.3f %.3f %.3f %.3f %.3f\n", t->segmentationSeconds, t->embeddingExtractionSeconds,
                     t->speakerClusteringSeconds, t->postProcessingSeconds, t->totalProcessingSeconds);
    }
}

int writeRequested(const CommandLine& line) {
    line.expectPositional({});
    line.refuseAll({"--threshold", "--speakers", "--min-speakers", "--max-speakers", "--export", "--download"},
                   "--write-models or --write-demo");
    if (const auto models = line.text("--write-models")) {
        const fs::path folder = fs::path(*models) / "speaker-diarization";
        testsupport::writeOfflineDiarizerSet(folder);
        std::cout << folder.string() << "\n";
    }
    if (const auto demo = line.text("--write-demo")) {
        writeWavFile(*demo, testsupport::offlineTwoSpeakerAudio(testsupport::kOfflineDemoSeconds, testsupport::offlineDemoTurns()),
                     16000, false);
    }
    return 0;
}

// The file is converted on disk, as the manager does, so a long recording never sits in memory;
// an empty file is refused before the models load, and a recording without speech is a result,
// not a failure.
int run(const CommandLine& line) {
    if (line.has("--write-models") || line.has("--write-demo")) return writeRequested(line);
    line.expectPositional({"<audio-file>", "<models-directory>"});
    const OfflineDiarizerConfig config = configOf(line);
    const fs::path audioFile = line.positional()[0];
    const DiskBackedSourceResult loaded =
        AudioSourceFactory().makeDiskBackedSource(audioFile, static_cast<int>(config.segmentation.sampleRate));
    struct CleanupOnExit {
        const DiskBackedAudioSampleSource& source;
        ~CleanupOnExit() { source.cleanup(); }
    } cleanupOnExit{loaded.source};
    if (loaded.source.sampleCount() == 0) throw std::runtime_error(audioFile.string() + " holds no audio");
    ModelHub::setOfflineMode(!line.has("--download"));
    OfflineDiarizerManager manager(config);
    manager.prepareModels(fs::path(line.positional()[1]));
    try {
        report(audioFile, manager.process(loaded.source, loaded.loadDuration));
    } catch (const OfflineDiarizationError& error) {
        if (error.kind != OfflineDiarizationError::Kind::noSpeechDetected) throw;
        printRttm(audioFile, {});
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) { return runTool(spec(), argc, argv, run); }
