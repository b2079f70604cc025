// StyleTTS2 synthesis speed on stages of realistic size with random weights: 57 tokens (the
// default bert and sampler) and 256 tokens (the largest bucket) through the eight stages.
// Counters: audio seconds per wall second, and the share of the wall time spent between the
// stages (array building, the style blend, durations, the alignment products, the trim).
#include "RealSizeStyleTTS2Models.hpp"
#include "Sonalith/Shared/Download/ModelHub.hpp"
#include "Sonalith/TTS/StyleTTS2/Pipeline/Synthesize/StyleTTS2ModelStore.hpp"
#include "Sonalith/TTS/StyleTTS2/Pipeline/Synthesize/StyleTTS2Synthesizer.hpp"
#include "Support/TestFiles.hpp"

#include <benchmark/benchmark.h>

#include <iostream>
#include <memory>

namespace sonalith {
namespace {

// Written and loaded once; the folder goes when the program ends.
struct RealSizeSet {
    RealSizeSet() {
        ModelHub::setOfflineMode(true);
        std::mt19937 random(24000);
        const int64_t weights = benchsupport::writeRealSizeStyleTTS2Set(folder.path() / "styletts2", random);
        std::cerr << "StyleTTS2 real-size set: " << weights << " weights in the default stages\n";
        auto store = std::make_shared<StyleTTS2ModelStore>(folder.path(), ml::ComputeUnits::all);
        store->loadIfNeeded();
        synthesizer = std::make_unique<StyleTTS2Synthesizer>(store);
    }

    testsupport::TemporaryDirectory folder;
    std::unique_ptr<StyleTTS2Synthesizer> synthesizer;
};

RealSizeSet& realSizeSet() {
    static RealSizeSet set;
    return set;
}

void speak(benchmark::State& state, size_t tokens) {
    const StyleTTS2Synthesizer& synthesizer = *realSizeSet().synthesizer;
    std::vector<int32_t> ids{0};
    for (size_t i = 1; i < tokens; ++i) ids.push_back(static_cast<int32_t>(43 + i % 130));
    const std::vector<float> mel(80 * 200, -1.0f);
    synthesizer.synthesize(ids, mel, 200, 0.3f, 0.7f, 1);  // loads the bucket outside the timing
    double audio = 0.0, wall = 0.0, between = 0.0;
    for (auto _ : state) {
        StyleTTS2Synthesizer::Timings timings;
        const std::vector<float> samples = synthesizer.synthesize(ids, mel, 200, 0.3f, 0.7f, 1, &timings);
        audio += static_cast<double>(samples.size()) / 24000.0;
        wall += timings.totalSeconds;
        between += timings.totalSeconds - timings.predictionSeconds;
    }
    state.counters["audio_s_per_wall_s"] = audio / wall;
    state.counters["between_stages_share"] = between / wall;
    state.counters["audio_s"] = audio / static_cast<double>(state.iterations());
}

void tokens57(benchmark::State& state) { speak(state, 57); }
void tokens256(benchmark::State& state) { speak(state, 256); }

BENCHMARK(tokens57)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(tokens256)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace
}  // namespace sonalith

BENCHMARK_MAIN();
