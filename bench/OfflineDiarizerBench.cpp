// Offline speaker diarization at real size: ten minutes of audio through random-weight models of
// the real shapes (bench/RealSizeDiarizerModels: a recurrent segmentation network over batches of
// 32 windows, an 80-band filter bank, a 34-layer residual embedding network of about 6.6 M weights
// and the PLDA projection), end to end through the manager. The segmentation's classes follow the
// recording's levels, so the two talkers of the synthetic recording give the embedding work of a
// real conversation (about two embeddings per window).
//
// "audio_x" is audio seconds per wall second of the whole run; "segmentation_x" and
// "embedding_x" are the same for each stage on its own clock (the two overlap); the shares split
// the run's wall time. "peak_mb" is the process's peak resident memory, loading and the
// synthetic recording included. "load1" is the machine's one-minute load average when the run
// ended: the machine is shared, so compare audio_x with it in mind.

#include "BenchTiming.hpp"
#include "RealSizeDiarizerModels.hpp"

#include "Sonalith/Diarizer/Offline/Core/OfflineDiarizerManager.hpp"
#include "Sonalith/Shared/Download/ModelHub.hpp"
#include "Support/OfflineDiarizerModelSet.hpp"
#include "Support/TestFiles.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <random>

namespace sonalith {
namespace {

using Clock = std::chrono::steady_clock;
constexpr double kSeconds = 600.0;

struct RealSizeOfflineSet {
    testsupport::TemporaryDirectory folder;
    std::vector<float> audio;
};

const RealSizeOfflineSet& realSizeSet() {
    static const RealSizeOfflineSet* set = [] {
        auto* made = new RealSizeOfflineSet;
        std::mt19937 random(27);
        benchsupport::writeRealSizeOfflineDiarizerSet(made->folder.path() / "speaker-diarization", random);
        made->audio = benchsupport::twoTalkers(kSeconds, random);
        return made;
    }();
    return *set;
}

void BM_OfflineTenMinutes(benchmark::State& state) {
    const RealSizeOfflineSet& set = realSizeSet();
    ModelHub::setOfflineMode(true);
    OfflineDiarizerManager manager;
    const auto loading = Clock::now();
    manager.prepareModels(set.folder.path());
    state.counters["load_s"] = std::chrono::duration<double>(Clock::now() - loading).count();
    double wallSeconds = 0;
    DiarizationResult result;
    for (auto _ : state) {
        const auto start = Clock::now();
        result = manager.process(set.audio);
        wallSeconds += std::chrono::duration<double>(Clock::now() - start).count();
    }
    const PipelineTimings& timings = *result.timings;
    const double perRun = wallSeconds / static_cast<double>(state.iterations());
    state.counters["audio_x"] = kSeconds / perRun;
    state.counters["segmentation_x"] = kSeconds / timings.segmentationSeconds;
    state.counters["embedding_x"] = kSeconds / timings.embeddingExtractionSeconds;
    state.counters["clustering_share"] = timings.speakerClusteringSeconds / perRun;
    state.counters["post_share"] = timings.postProcessingSeconds / perRun;
    state.counters["segments"] = static_cast<double>(result.segments.size());
    state.counters["speakers"] = static_cast<double>(result.speakerDatabase ? result.speakerDatabase->size() : 0);
    state.counters["peak_mb"] = benchsupport::statusMegabytes("VmHWM:");
    double load[1] = {0};
    if (getloadavg(load, 1) == 1) state.counters["load1"] = load[0];
}
BENCHMARK(BM_OfflineTenMinutes)->Unit(benchmark::kSecond)->MeasureProcessCPUTime()->UseRealTime()->Iterations(1);

}  // namespace
}  // namespace sonalith

BENCHMARK_MAIN();
