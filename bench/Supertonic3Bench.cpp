// Supertonic-3 synthesis speed on an estimator and vocoder of realistic size with random
// weights: one 5 s chunk with 8 denoising steps through the dynamic estimator and through the
// 128-frame bucket, and a 129-frame latent (about 9 s) through the dynamic estimator and padded
// into the 256 bucket. Counters: audio seconds per wall second, and the bucket's cost over the
// dynamic estimator's for the same latent.
#include "RealSizeSupertonic3Models.hpp"
#include "Platform/ModelRuntime/Model.hpp"
#include "Sonalith/Shared/Download/ModelHub.hpp"
#include "Sonalith/TTS/Supertonic3/Pipeline/Synthesize/Supertonic3ModelStore.hpp"
#include "Sonalith/TTS/Supertonic3/Pipeline/Synthesize/Supertonic3Synthesizer.hpp"
#include "Sonalith/TTS/Supertonic3/Supertonic3VoiceStyle.hpp"
#include "Support/TestFiles.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <iostream>
#include <map>
#include <memory>
#include <numeric>

namespace sonalith {
namespace {

using Q = Supertonic3Quantization;

// Written once; the folder goes when the program ends.
struct RealSizeSet {
    RealSizeSet() {
        ModelHub::setOfflineMode(true);
        std::mt19937 random(44100);
        const int64_t weights = benchsupport::writeRealSizeSupertonic3Set(folder.path(), random);
        std::cerr << "Supertonic-3 real-size set: " << weights << " weights\n";
    }

    Supertonic3Synthesizer synthesizer(Supertonic3VectorEstimator option) {
        auto store = std::make_shared<Supertonic3ModelStore>(folder.path(), ml::ComputeUnits::all, option);
        store->loadIfNeeded();
        std::vector<int64_t> indexer(0x3100);
        std::iota(indexer.begin(), indexer.end(), 0);
        return Supertonic3Synthesizer(store, Supertonic3UnicodeProcessor(std::move(indexer)));
    }

    testsupport::TemporaryDirectory folder;
};

RealSizeSet& realSizeSet() {
    static RealSizeSet set;
    return set;
}

// The benchmark duration predictor speaks for style_dp[0, 0, 0] seconds.
Supertonic3VoiceStyle styleLasting(float seconds) {
    Supertonic3VoiceStyle style{.name = "bench", .ttlValues = std::vector<float>(50 * 256, 0.01f), .ttlDims = {1, 50, 256},
                                .dpValues = std::vector<float>(8 * 16, 0.0f), .dpDims = {1, 8, 16}};
    style.dpValues[0] = seconds;
    return style;
}

const std::string kText = "The quick brown fox jumps over the lazy dog near the river bank today.";

std::map<std::string, double>& wallSeconds() {
    static std::map<std::string, double> seconds;
    return seconds;
}

void speak(benchmark::State& state, const std::string& name, Supertonic3VectorEstimator option, float seconds) {
    const Supertonic3Synthesizer synthesizer = realSizeSet().synthesizer(option);
    const Supertonic3VoiceStyle style = styleLasting(seconds);
    synthesizer.infer(kText, "en", style, 8, 1.0f);  // loads the bucket outside the timing
    double wall = 0.0, audio = 0.0;
    for (auto _ : state) {
        const auto started = std::chrono::steady_clock::now();
        const Supertonic3Audio result = synthesizer.infer(kText, "en", style, 8, 1.0f);
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        audio += static_cast<double>(result.samples.size()) / 44100.0;
    }
    const double perRun = wall / static_cast<double>(state.iterations());
    wallSeconds()[name] = perRun;
    state.counters["audio_s_per_wall_s"] = audio / wall;
    state.counters["wall_s"] = perRun;
}

void fiveSecondsDynamic(benchmark::State& state) {
    speak(state, "5s dynamic", Supertonic3VectorEstimator::dynamic(Q::int4), 5.0f);
}
void fiveSecondsBucket128(benchmark::State& state) {
    speak(state, "5s bucket", Supertonic3VectorEstimator::aneBucketed(Q::int4), 5.0f);
}
// 8.95 s is 394,695 samples: 129 frames of 3,072.
void length129Dynamic(benchmark::State& state) {
    speak(state, "129 dynamic", Supertonic3VectorEstimator::dynamic(Q::int4), 8.95f);
}
void length129Bucket256(benchmark::State& state) {
    speak(state, "129 bucket", Supertonic3VectorEstimator::aneBucketed(Q::int4), 8.95f);
    const auto& seconds = wallSeconds();
    if (seconds.contains("129 dynamic")) state.counters["bucket_over_dynamic"] = seconds.at("129 bucket") / seconds.at("129 dynamic");
}

// The estimator alone, eight steps on a 129-frame latent: at its own length (dynamic) and padded
// into the 256 bucket; the counter is the bucket's time over the dynamic one's.
double estimatorSeconds(Supertonic3VectorEstimator option, int64_t latentLength, int iterations) {
    auto store = std::make_shared<Supertonic3ModelStore>(realSizeSet().folder.path(), ml::ComputeUnits::all, option);
    store->loadIfNeeded();
    const auto [model, padded] = store->vectorEstimator(latentLength);
    const auto filled = [](std::vector<int64_t> shape, float value) {
        ml::MultiArray array(std::move(shape), ml::MultiArrayDataType::Float32);
        array.fill(value);
        return array;
    };
    const ml::DictionaryFeatureProvider inputs({{"noisy_latent", filled({1, 144, padded}, 0.1f)},
                                                {"text_emb", filled({1, 256, 128}, 0.1f)},
                                                {"style_ttl", filled({1, 50, 256}, 0.1f)},
                                                {"latent_mask", filled({1, 1, padded}, 1.0f)},
                                                {"text_mask", filled({1, 1, 128}, 1.0f)},
                                                {"current_step", filled({1}, 0.0f)},
                                                {"total_step", filled({1}, 8.0f)}});
    model->prediction(inputs);
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < iterations * 8; ++i) model->prediction(inputs);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() / iterations;
}

void estimatorAt129(benchmark::State& state) {
    double dynamic = 0.0, bucket = 0.0;
    for (auto _ : state) {
        dynamic += estimatorSeconds(Supertonic3VectorEstimator::dynamic(Q::int4), 129, 1);
        bucket += estimatorSeconds(Supertonic3VectorEstimator::aneBucketed(Q::int4), 129, 1);
    }
    state.counters["estimator_bucket_over_dynamic"] = bucket / dynamic;
    state.counters["dynamic_8_steps_s"] = dynamic / static_cast<double>(state.iterations());
}

BENCHMARK(fiveSecondsDynamic)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(fiveSecondsBucket128)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(length129Dynamic)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(length129Bucket256)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(estimatorAt129)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
}  // namespace sonalith

BENCHMARK_MAIN();
