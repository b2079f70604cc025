// Sortformer diarizers on real-sized random-weight models (width-512 conformer, ~100 M weights),
// front end and state update included.
//   BM_SortformerStreaming: a minute of audio fed 0.48 s at a time (the default preset's chunk
//     core); reports the mean chunk time over the 0.48 s it adds (rtf). Aim: rtf below 1.
//   BM_SortformerOffline: two minutes in 3,072-frame windows; reports audio seconds per wall
//     second (x_realtime). Aim: 10.
#include "RealSizeSortformerModels.hpp"

#include "Platform/ModelRuntime/Model.hpp"
#include "Sonalith/Diarizer/Sortformer/Offline/OfflineSortformerDiarizer.hpp"
#include "Sonalith/Diarizer/Sortformer/SortformerDiarizer.hpp"
#include "Support/TestFiles.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <random>

namespace sonalith {
namespace {

using Clock = std::chrono::steady_clock;

const testsupport::TemporaryDirectory& folder() {
    static testsupport::TemporaryDirectory directory;
    return directory;
}

std::vector<float> noise(std::size_t samples) {
    std::mt19937 random(3);
    std::normal_distribution<float> distribution(0.0f, 0.1f);
    std::vector<float> audio(samples);
    for (float& value : audio) value = distribution(random);
    return audio;
}

void BM_SortformerStreaming(benchmark::State& state) {
    static const auto bundle = benchsupport::writeRealSizeSortformerStreaming(folder().path() / "Streaming.mlmodelc");
    SortformerDiarizer diarizer;
    diarizer.initialize(SortformerModels(SortformerConfig::defaultPreset(), ml::Model::load(bundle), 0.0));
    const std::vector<float> audio = noise(60 * 16000);
    constexpr std::size_t step = 7680;  // one chunk core, 0.48 s
    for (auto _ : state) {
        diarizer.reset();
        double seconds = 0;
        int chunks = 0;
        for (std::size_t at = 0; at + step <= audio.size(); at += step) {
            const auto start = Clock::now();
            const auto update = diarizer.process(std::span<const float>(audio).subspan(at, step), std::nullopt);
            seconds += std::chrono::duration<double>(Clock::now() - start).count();
            if (update) ++chunks;
        }
        state.SetIterationTime(seconds);
        state.counters["chunk_ms"] = 1000.0 * seconds / chunks;
        state.counters["rtf"] = seconds / chunks / 0.48;
        state.counters["chunks"] = chunks;
    }
}
BENCHMARK(BM_SortformerStreaming)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);

void BM_SortformerOffline(benchmark::State& state) {
    static const auto bundle = benchsupport::writeRealSizeSortformerOffline(folder().path() / "Offline.mlmodelc");
    OfflineSortformerDiarizer diarizer;
    diarizer.initialize(OfflineSortformerModels(OfflineSortformerConfig::offlineV2_1(), ml::Model::load(bundle), 0.0));
    const std::vector<float> audio = noise(120 * 16000);
    for (auto _ : state) {
        const auto start = Clock::now();
        benchmark::DoNotOptimize(diarizer.processComplete(audio));
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(seconds);
        state.counters["x_realtime"] = 120.0 / seconds;
    }
}
BENCHMARK(BM_SortformerOffline)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);

}  // namespace
}  // namespace sonalith

BENCHMARK_MAIN();
