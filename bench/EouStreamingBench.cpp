// End-of-utterance streaming on real-sized random-weight models, one thread: a minute of audio
// per latency, fed one window advance at a time. Reports window time over window advance
// (median and p95); below 1 keeps up with live audio.
//   BM_EouStreaming/160: aim below 0.5; /320 and /1280: aim below 0.25.
#include "RealSizeEouModels.hpp"

#include "Platform/AudioIO/PcmBuffer.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/EOU/StreamingEouAsrManager.hpp"
#include "Support/ModelBundleBuilder.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <random>

namespace sonalith {
namespace {

using benchsupport::EouBenchLatency;

// Each latency streams one minute of audio.
constexpr int kStreamSeconds = 60;

// Any latency other than 160 or 320 maps to the 1,280 ms chunk size.
StreamingChunkSize chunkSizeFor(int latencyMs) {
    return latencyMs == 160 ? StreamingChunkSize::ms160 : latencyMs == 320 ? StreamingChunkSize::ms320 : StreamingChunkSize::ms1280;
}

// Writes each latency's bundles once per process and caches the folder; the static directory lives
// until exit, and references into the std::map stay valid across later inserts.
const std::filesystem::path& setFolder(int latencyMs) {
    static testsupport::TemporaryDirectory directory;
    static std::map<int, std::filesystem::path> folders;
    auto found = folders.find(latencyMs);
    if (found != folders.end()) return found->second;
    const auto folder = directory.path() / std::to_string(latencyMs);
    benchsupport::writeRealSizeEouSet(folder, latencyMs == 160   ? EouBenchLatency::ms160
                                              : latencyMs == 320 ? EouBenchLatency::ms320
                                                                 : EouBenchLatency::ms1280);
    return folders.emplace(latencyMs, folder).first->second;
}

// Mono 16 kHz Gaussian noise (σ 0.1); the frame length is set so the whole buffer counts as audio.
audioio::PcmBuffer noise(size_t samples, std::mt19937& random) {
    std::normal_distribution<float> distribution(0.0f, 0.1f);
    auto buffer = audioio::PcmBuffer::make(audioio::AudioFormat::standard(16000.0, 1), static_cast<uint32_t>(samples));
    for (float& value : buffer->floatData(0)) value = distribution(random);
    buffer->setFrameLength(static_cast<uint32_t>(samples));
    return *buffer;
}

// Picks the value at index ⌊fraction × (n − 1)⌋ of a sorted copy: with 375 ratios, 0.95 picks
// index 354.
double percentile(std::vector<double> values, double fraction) {
    std::sort(values.begin(), values.end());
    return values[static_cast<size_t>(fraction * double(values.size() - 1))];
}

void BM_EouStreaming(benchmark::State& state) {
    const int latencyMs = static_cast<int>(state.range(0));
    const StreamingChunkSize chunkSize = chunkSizeFor(latencyMs);
    StreamingEouAsrManager manager(ml::ModelConfiguration{}, chunkSize);
    manager.loadModels(setFolder(latencyMs));
    std::mt19937 random(5);
    const double advanceSeconds = double(chunkSize.shiftSamples()) / 16000.0;
    // The window count follows the advance: an advance of 0.16 s gives 375 windows.
    const int windows = static_cast<int>(kStreamSeconds / advanceSeconds);
    std::vector<double> ratios;
    for (auto _ : state) {
        manager.reset();
        // Primes the buffer with one chunk minus one advance, so each later append of one advance
        // completes a full window.
        manager.appendAudio(noise(size_t(chunkSize.chunkSamples() - chunkSize.shiftSamples()), random));
        ratios.clear();
        double total = 0.0;
        for (int w = 0; w < windows; ++w) {
            manager.appendAudio(noise(size_t(chunkSize.shiftSamples()), random));
            // Only the processing is timed; making and appending the noise stay outside the clock.
            const auto start = std::chrono::steady_clock::now();
            manager.processBufferedAudio();
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            ratios.push_back(seconds / advanceSeconds);
            total += seconds;
        }
        // With manual time the reported time is the sum of the window processing times alone.
        state.SetIterationTime(total);
    }
    state.counters["median_ratio"] = percentile(ratios, 0.5);
    state.counters["p95_ratio"] = percentile(ratios, 0.95);
    state.counters["windows"] = double(ratios.size());
}

// One iteration per latency; the counters come from that single one-minute pass.
BENCHMARK(BM_EouStreaming)->ArgName("latency_ms")->Arg(160)->Arg(320)->Arg(1280)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);

}  // namespace
}  // namespace sonalith

BENCHMARK_MAIN();
