// Streaming speaker diarization at real size: random-weight segmentation and embedding models of
// the real shapes (bench/RealSizeDiarizerModels), run per stage on one 10 s chunk and end to end
// over 10 minutes of synthetic speech. "audio_x" is audio seconds per wall second; "outside_share"
// bounds the stage's work outside the model prediction as a fraction of the prediction's time.
// The CPU column is the whole process's, so CPU ÷ cores estimates the wall time of an idle machine.

#include "RealSizeDiarizerModels.hpp"

#include "Platform/ModelRuntime/Model.hpp"
#include "Sonalith/Diarizer/Core/DiarizerManager.hpp"
#include "Support/DiarizerModelSet.hpp"
#include "Support/TestFiles.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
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
    DiarizerModels tinyModels;  // near-free models: a stage on them is almost all work outside the model
    DiarizerModels guidedModels;  // the real embedding model after a level-guided segmentation
    std::vector<float> tenMinutes;
    std::vector<float> tenMinutesOfTalk;  // two talkers whose levels the guided segmentation follows
};

DiarizerModels loadPair(const std::filesystem::path& folder) {
    return DiarizerModels::load(folder / testsupport::kDiarizerSegmentationBundle,
                                folder / testsupport::kDiarizerEmbeddingBundle);
}

const RealSizeSet& realSizeSet() {
    static const RealSizeSet* set = [] {
        auto* made = new RealSizeSet;
        std::mt19937 random(25);
        benchsupport::writeRealSizeDiarizerBundles(made->folder.path() / "real", random);
        testsupport::writeDiarizerBundles(made->folder.path() / "tiny");
        made->models = loadPair(made->folder.path() / "real");
        made->tinyModels = loadPair(made->folder.path() / "tiny");
        made->tenMinutes = syntheticSpeech(600 * 16000, random);
        benchsupport::writeRealSizeDiarizerBundles(made->folder.path() / "guided", random, true);
        made->guidedModels = loadPair(made->folder.path() / "guided");
        made->tenMinutesOfTalk = benchsupport::twoTalkers(600.0, random);
        return made;
    }();
    return *set;
}

std::span<const float> firstChunk() { return std::span(realSizeSet().tenMinutes).first(kChunk); }

// Three masks of a chunk with every local speaker active for a third of it, so every one is embedded.
std::vector<std::vector<float>> thirdsMasks() {
    std::vector<std::vector<float>> masks(3, std::vector<float>(testsupport::kDiarizerFrames, 0.0F));
    for (int64_t f = 0; f < testsupport::kDiarizerFrames; ++f) {
        masks[static_cast<size_t>(f * 3 / testsupport::kDiarizerFrames)][static_cast<size_t>(f)] = 1.0F;
    }
    return masks;
}

// Runs one chunk's stage on the real models for the benchmark's iterations, then on the tiny
// pair. The tiny run bounds the stage's work outside the model (it includes a tiny prediction),
// reported as a share of the real model's time.
template <typename Stage>
void measureStage(benchmark::State& state, Stage&& stage) {
    const RealSizeSet& set = realSizeSet();
    double realSeconds = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        stage(set.models);
        realSeconds += secondsSince(start);
    }
    constexpr int tinyRuns = 20;
    const auto start = Clock::now();
    for (int run = 0; run < tinyRuns; ++run) stage(set.tinyModels);
    const double outside = secondsSince(start) / tinyRuns;
    const double perChunk = realSeconds / static_cast<double>(state.iterations());
    state.counters["audio_x"] = kChunkSeconds / perChunk;
    state.counters["outside_share"] = outside / (perChunk - outside);
}

void BM_SegmentationStage(benchmark::State& state) {
    const SegmentationProcessor processor;
    measureStage(state, [&](const DiarizerModels& models) {
        benchmark::DoNotOptimize(processor.getSegments(firstChunk(), *models.segmentationModel, kChunk));
    });
}
BENCHMARK(BM_SegmentationStage)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime()->MinTime(5.0);

void BM_EmbeddingStage(benchmark::State& state) {
    const auto masks = thirdsMasks();
    measureStage(state, [&](const DiarizerModels& models) {
        const EmbeddingExtractor extractor(models.embeddingModel);
        benchmark::DoNotOptimize(extractor.getEmbeddings(firstChunk(), masks, 10.0F));
    });
}
BENCHMARK(BM_EmbeddingStage)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime()->MinTime(5.0);

void measureTenMinutes(benchmark::State& state, const DiarizerModels& models, const std::vector<float>& audio) {
    DiarizerConfig config;
    config.debugMode = true;
    double wallSeconds = 0;
    PipelineTimings timings;
    for (auto _ : state) {
        DiarizerManager manager(config);
        manager.initialize(models);
        const auto start = Clock::now();
        const DiarizationResult result = manager.performCompleteDiarization(audio);
        wallSeconds += secondsSince(start);
        timings = *result.timings;
        state.counters["segments"] = static_cast<double>(result.segments.size());
        state.counters["speakers"] = static_cast<double>(manager.speakerManager().speakerCount());
    }
    const double seconds = 600.0 * static_cast<double>(state.iterations());
    state.counters["audio_x"] = seconds / wallSeconds;
    // Chunks run side by side, each on one thread: the stage figures are per thread.
    state.counters["segmentation_x"] = 600.0 / timings.segmentationSeconds;
    state.counters["embedding_x"] = 600.0 / timings.embeddingExtractionSeconds;
    state.counters["clustering_share"] =
        timings.speakerClusteringSeconds / (timings.segmentationSeconds + timings.embeddingExtractionSeconds);
    double load[1] = {0};
    if (getloadavg(load, 1) == 1) state.counters["load1"] = load[0];
}

// Ten minutes end to end. Which local speakers are active depends on the random weights, so the
// embedding work per chunk is what they give; the stage benchmarks above hold the worst case.
void BM_TenMinutes(benchmark::State& state) { measureTenMinutes(state, realSizeSet().models, realSizeSet().tenMinutes); }
BENCHMARK(BM_TenMinutes)->Unit(benchmark::kSecond)->MeasureProcessCPUTime()->UseRealTime()->Iterations(1);

// Ten minutes of two talkers through the level-guided segmentation: about two local speakers,
// and so one embedding prediction, per chunk.
void BM_TenMinutesOfTalk(benchmark::State& state) {
    measureTenMinutes(state, realSizeSet().guidedModels, realSizeSet().tenMinutesOfTalk);
}
BENCHMARK(BM_TenMinutesOfTalk)->Unit(benchmark::kSecond)->MeasureProcessCPUTime()->UseRealTime()->Iterations(1);

}  // namespace
}  // namespace sonalith

BENCHMARK_MAIN();
