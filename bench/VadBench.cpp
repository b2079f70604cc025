// Voice activity detection speed: an hour of audio through a model of realistic size on one
// thread (audio seconds per wall second, per-chunk latency), the streaming call per chunk, the
// same call on the tiny test bundle (the cost outside the network), and segmentation of an
// hour's chunk results.
#include "RealSizeVadModel.hpp"
#include "Sonalith/VAD/VadManager.hpp"
#include "Support/ModelBundleBuilder.hpp"
#include "Support/VadModelSet.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>

namespace sonalith {
namespace {

constexpr double kHourSeconds = 3600.0;
constexpr int64_t kChunk = VadManager::chunkSize;

const testsupport::TemporaryDirectory& benchFolder() {
    static const testsupport::TemporaryDirectory folder;
    return folder;
}

VadManager& realSizeManager() {
    static VadManager manager = [] {
        std::mt19937 random(2024);
        return VadManager(VadConfig{}, benchsupport::realSizeVadModel(benchFolder().path() / "real.mlmodelc", random));
    }();
    return manager;
}

// Noise whose loudness changes every second or so, so the network sees varied input.
std::vector<float> speechLikeAudio(double seconds) {
    std::mt19937 random(7);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    std::vector<float> samples(static_cast<size_t>(seconds * VadManager::sampleRate));
    float level = 0.1f;
    for (size_t i = 0; i < samples.size(); ++i) {
        if (i % 16000 == 0) level = std::uniform_real_distribution<float>(0.001f, 0.3f)(random);
        samples[i] = level * noise(random);
    }
    return samples;
}

void BM_VadHourRealSize(benchmark::State& state) {
    VadManager& manager = realSizeManager();
    const std::vector<float> hour = speechLikeAudio(kHourSeconds);
    std::vector<VadResult> results;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        results = manager.processAudioSamples(hour);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::vector<double> latencies;
    for (const VadResult& result : results) latencies.push_back(result.processingTime * 1e3);
    std::sort(latencies.begin(), latencies.end());
    double total = 0.0;
    for (double latency : latencies) total += latency;
    state.counters["chunks"] = static_cast<double>(results.size());
    state.counters["chunkMeanMs"] = total / static_cast<double>(latencies.size());
    state.counters["chunkP99Ms"] = latencies[latencies.size() * 99 / 100];
    state.counters["audioSecondsPerSecond"] =
        benchmark::Counter(kHourSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_VadHourRealSize)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);

// One live-stream step: model call plus event logic, state handed back each time.
void streamChunks(benchmark::State& state, VadManager& manager) {
    const std::vector<float> audio = speechLikeAudio(60.0);
    const size_t chunks = audio.size() / kChunk;
    VadStreamState stream = manager.makeStreamState();
    size_t next = 0;
    for (auto _ : state) {
        const std::span<const float> chunk(audio.data() + (next++ % chunks) * kChunk, kChunk);
        VadStreamResult result = manager.processStreamingChunk(chunk, stream);
        stream = std::move(result.state);
        benchmark::DoNotOptimize(result.event);
    }
    state.counters["audioSecondsPerSecond"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * kChunk / VadManager::sampleRate, benchmark::Counter::kIsRate);
}

void BM_VadStreamChunkRealSize(benchmark::State& state) { streamChunks(state, realSizeManager()); }
BENCHMARK(BM_VadStreamChunkRealSize)->Unit(benchmark::kMicrosecond);

void BM_VadStreamChunkTinyModel(benchmark::State& state) {
    static VadManager manager(VadConfig{}, ml::Model::load(testsupport::writeVadBundle(benchFolder().path() / "tiny")));
    streamChunks(state, manager);
}
BENCHMARK(BM_VadStreamChunkTinyModel)->Unit(benchmark::kMicrosecond);

void BM_VadSegmentHourOfResults(benchmark::State& state) {
    VadManager manager(true, VadConfig{});
    std::mt19937 random(11);
    std::vector<VadResult> results(static_cast<size_t>(kHourSeconds * VadManager::sampleRate / kChunk));
    float probability = 0.1f;
    for (size_t i = 0; i < results.size(); ++i) {
        if (i % 7 == 0) probability = std::uniform_real_distribution<float>(0.0f, 1.0f)(random);
        results[i].probability = probability;
    }
    const int64_t total = static_cast<int64_t>(results.size()) * kChunk;
    for (auto _ : state) benchmark::DoNotOptimize(manager.segmentSpeech(results, total));
    state.counters["audioSecondsPerSecond"] =
        benchmark::Counter(kHourSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_VadSegmentHourOfResults)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace sonalith

BENCHMARK_MAIN();
