// Log-mel throughput with the streaming recognisers' settings (16 kHz, 128 bands, 512-point
// transform, 400-sample symmetric Hann window, hop 160, pre-emphasis 0.97, ln(x + 2^-24)).
// "audioSecondsPerSecond" is audio seconds processed per wall-clock second on one core.
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <random>
#include <span>
#include <vector>

#include "Sonalith/Shared/AudioMelSpectrogram.hpp"

namespace {

constexpr int sampleRate = 16000;

const std::vector<float>& oneHourOfAudio() {
    static const std::vector<float> audio = [] {
        std::vector<float> samples(static_cast<size_t>(sampleRate) * 3600);
        std::mt19937 random(7);
        std::normal_distribution<float> noise(0.0F, 0.05F);
        for (size_t i = 0; i < samples.size(); ++i) {
            samples[i] = 0.3F * static_cast<float>(std::sin(2.0 * std::numbers::pi * 220.0 * static_cast<double>(i) / sampleRate)) +
                         noise(random);
        }
        return samples;
    }();
    return audio;
}

void reportThroughput(benchmark::State& state, double audioSecondsPerIteration) {
    state.counters["audioSecondsPerSecond"] =
        benchmark::Counter(audioSecondsPerIteration, benchmark::Counter::kIsIterationInvariantRate);
}

// One call over the whole hour, frame-major, as a long-audio caller would make it.
void BM_MelOneHourWhole(benchmark::State& state) {
    const auto& audio = oneHourOfAudio();
    sonalith::AudioMelSpectrogram mel;
    for (auto _ : state) {
        auto result = mel.computeFlatTransposed(audio, 0.0F);
        benchmark::DoNotOptimize(result.mel.data());
    }
    reportThroughput(state, 3600.0);
}

// The hour in 2.24 s chunks, each with the previous chunk's last sample: the streaming recogniser's pattern.
void BM_MelOneHourInStreamingChunks(benchmark::State& state) {
    const auto& audio = oneHourOfAudio();
    const std::span<const float> whole(audio);
    const size_t chunk = 35840;
    sonalith::AudioMelSpectrogram mel;
    for (auto _ : state) {
        float last = 0.0F;
        for (size_t start = 0; start < whole.size(); start += chunk) {
            const auto piece = whole.subspan(start, std::min(chunk, whole.size() - start));
            auto result = mel.computeFlatTransposed(piece, last);
            benchmark::DoNotOptimize(result.mel.data());
            last = piece.back();
        }
    }
    reportThroughput(state, 3600.0);
}

// Band-major layout over the hour.
void BM_MelOneHourBandMajor(benchmark::State& state) {
    const auto& audio = oneHourOfAudio();
    sonalith::AudioMelSpectrogram mel;
    for (auto _ : state) {
        auto result = mel.computeFlat(audio, 0.0F);
        benchmark::DoNotOptimize(result.mel.data());
    }
    reportThroughput(state, 3600.0);
}

}  // namespace

BENCHMARK(BM_MelOneHourWhole)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MelOneHourInStreamingChunks)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MelOneHourBandMajor)->Unit(benchmark::kMillisecond)->UseRealTime();
