// Streaming speaker diarization at real size: random-weight segmentation and embedding models of
// the real shapes (bench/RealSizeDiarizerModels), run per stage on one 10 s chunk and end to end
// over 10 minutes of synthetic speech. "audio_x" is audio seconds per wall second; "outside_share"
// is the stage's work outside the model prediction as a fraction of the prediction's time.

#include "RealSizeDiarizerModels.hpp"

#include "Platform/ModelRuntime/Model.hpp"
#include "Sonalith/Diarizer/Core/DiarizerManager.hpp"
#include "Sonalith/Shared/ZeroCopyFeatureProvider.hpp"
#include "Support/DiarizerModelSet.hpp"
#include "Support/TestFiles.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <numbers>
#include <random>

namespace sonalith {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int64_t kChunk = testsupport::kDiarizerWindowSamples;
constexpr double kChunkSeconds = 10.0;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Two alternating talkers (voiced tones with syllable-rate envelopes) and short pauses.
std::vector<float> syntheticSpeech(int64_t samples, std::mt19937& random) {
    std::vector<float> audio(static_cast<size_t>(samples));
    std::normal_distribution<float> noise(0.0F, 0.003F);
    for (int64_t i = 0; i < samples; ++i) {
        const double t = static_cast<double>(i) / 16000.0;
        const int turn = static_cast<int>(t / 3.7) % 3;  // talker A, talker B, pause
        const double pitch = turn == 0 ? 120.0 : 210.0;
        const double envelope = turn == 2 ? 0.0 : 0.5 + 0.5 * std::sin(2 * std::numbers::pi * 4.0 * t);
        double voiced = 0;
        for (int harmonic = 1; harmonic <= 5; ++harmonic) {
            voiced += std::sin(2 * std::numbers::pi * pitch * harmonic * t) / harmonic;
        }
        audio[static_cast<size_t>(i)] = static_cast<float>(0.2 * envelope * voiced) + noise(random);
    }
    return audio;
}

struct RealSizeSet {
    testsupport::TemporaryDirectory folder;
    DiarizerModels models;
    std::vector<float> tenMinutes;
};

const RealSizeSet& realSizeSet() {
    static const RealSizeSet* set = [] {
        auto* made = new RealSizeSet;
        std::mt19937 random(25);
        benchsupport::writeRealSizeDiarizerBundles(made->folder.path(), random);
        made->models = DiarizerModels::load(made->folder.path() / testsupport::kDiarizerSegmentationBundle,
                                            made->folder.path() / testsupport::kDiarizerEmbeddingBundle);
        made->tenMinutes = syntheticSpeech(600 * 16000, random);
        return made;
    }();
    return *set;
}

std::span<const float> firstChunk() { return std::span(realSizeSet().tenMinutes).first(kChunk); }

// Three masks of a chunk with every local speaker active for a third of it, so every one is embedded.
std::vector<std::vector<float>> thirdsMasks() {
    std::vector<std::vector<float>> masks(3, std::vector<float>(testsupport::kDiarizerFrames, 0.0F));
    for (int64_t f = 0; f < testsupport::kDiarizerFrames; ++f) masks[static_cast<size_t>(f * 3 / testsupport::kDiarizerFrames)][f] = 1.0F;
    return masks;
}

// The stage's own seconds decide the rate: each iteration also runs the bare model for comparison.
void setCounters(benchmark::State& state, double stageSeconds, double modelSeconds) {
    state.counters["audio_x"] = kChunkSeconds * static_cast<double>(state.iterations()) / stageSeconds;
    state.counters["outside_share"] = (stageSeconds - modelSeconds) / modelSeconds;
}

void BM_SegmentationStage(benchmark::State& state) {
    const RealSizeSet& set = realSizeSet();
    const SegmentationProcessor processor;
    ml::MultiArray input({1, 1, kChunk}, ml::MultiArrayDataType::Float32);
    std::copy(firstChunk().begin(), firstChunk().end(), input.data<float>());
    const ZeroCopyDiarizerFeatureProvider features({{"audio", ml::FeatureValue(input)}});
    double stageSeconds = 0;
    double modelSeconds = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        benchmark::DoNotOptimize(processor.getSegments(firstChunk(), *set.models.segmentationModel, kChunk));
        stageSeconds += secondsSince(start);
        start = Clock::now();
        benchmark::DoNotOptimize(set.models.segmentationModel->prediction(features));
        modelSeconds += secondsSince(start);
    }
    setCounters(state, stageSeconds, modelSeconds);
}
BENCHMARK(BM_SegmentationStage)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5.0);

void BM_EmbeddingStage(benchmark::State& state) {
    const RealSizeSet& set = realSizeSet();
    const EmbeddingExtractor extractor(set.models.embeddingModel);
    const auto masks = thirdsMasks();
    ml::MultiArray waveform({3, kChunk}, ml::MultiArrayDataType::Float32);
    ml::MultiArray mask({3, testsupport::kDiarizerFrames}, ml::MultiArrayDataType::Float32);
    std::copy(firstChunk().begin(), firstChunk().end(), waveform.data<float>());
    std::copy(masks[0].begin(), masks[0].end(), mask.data<float>());
    const ZeroCopyDiarizerFeatureProvider features({{"waveform", ml::FeatureValue(waveform)}, {"mask", ml::FeatureValue(mask)}});
    double stageSeconds = 0;
    double modelSeconds = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        benchmark::DoNotOptimize(extractor.getEmbeddings(firstChunk(), masks, 10.0F));
        stageSeconds += secondsSince(start);
        start = Clock::now();
        for (size_t m = 0; m < masks.size(); ++m) benchmark::DoNotOptimize(set.models.embeddingModel->prediction(features));
        modelSeconds += secondsSince(start);
    }
    setCounters(state, stageSeconds, modelSeconds);
}
BENCHMARK(BM_EmbeddingStage)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5.0);

// Ten minutes end to end. Which local speakers are active depends on the random weights, so the
// embedding work per chunk is what they give; the stage benchmarks above hold the worst case.
void BM_TenMinutes(benchmark::State& state) {
    const RealSizeSet& set = realSizeSet();
    DiarizerConfig config;
    config.debugMode = true;
    double wallSeconds = 0;
    PipelineTimings timings;
    for (auto _ : state) {
        DiarizerManager manager(config);
        manager.initialize(set.models);
        const auto start = Clock::now();
        const DiarizationResult result = manager.performCompleteDiarization(set.tenMinutes);
        wallSeconds += secondsSince(start);
        timings = *result.timings;
        state.counters["segments"] = static_cast<double>(result.segments.size());
        state.counters["speakers"] = static_cast<double>(manager.speakerManager().speakerCount());
    }
    const double seconds = 600.0 * static_cast<double>(state.iterations());
    state.counters["audio_x"] = seconds / wallSeconds;
    state.counters["segmentation_x"] = 600.0 / timings.segmentationSeconds;
    state.counters["embedding_x"] = 600.0 / timings.embeddingExtractionSeconds;
    state.counters["clustering_share"] =
        timings.speakerClusteringSeconds / (timings.segmentationSeconds + timings.embeddingExtractionSeconds);
}
BENCHMARK(BM_TenMinutes)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace
}  // namespace sonalith

BENCHMARK_MAIN();
