// Kokoro synthesis speed on a stage set of realistic size with random weights (about 75 million
// weights): a short sentence and a full 510-phoneme chunk through the seven-stage chain.
// Counters: audio seconds, real-time factor (wall / audio), time to the first audio (one chunk:
// the whole run), each stage's share of the wall time, and the share spent outside the
// predictions (building, re-laying and reading the arrays between stages).
#include "RealSizeKokoroModels.hpp"
#include "Sonalith/TTS/KokoroAne/KokoroAneManager.hpp"
#include "Sonalith/TTS/KokoroAne/Pipeline/KokoroAneModelStore.hpp"
#include "Support/TestFiles.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <random>

namespace sonalith {
namespace {

// Written and loaded once; the folder goes when the program ends.
struct RealSizeSet {
    RealSizeSet() {
        std::mt19937 random(82);
        const int64_t weights = benchsupport::writeRealSizeKokoroSet(folder.path() / "kokoro-82m-coreml" / "ANE", random);
        std::cerr << "Kokoro real-size set: " << weights << " weights\n";
        store = std::make_shared<KokoroAneModelStore>(folder.path(), KokoroAneComputeUnits::default_(),
                                                      KokoroAneVariant::english);
        store->loadIfNeeded();
        manager = std::make_unique<KokoroAneManager>(KokoroAneVariant::english, KokoroAneManagerOptions{.modelStore = store});
    }

    testsupport::TemporaryDirectory folder;
    std::shared_ptr<KokoroAneModelStore> store;
    std::unique_ptr<KokoroAneManager> manager;
};

RealSizeSet& realSizeSet() {
    static RealSizeSet set;
    return set;
}

std::string chunkOf(size_t characters) {
    const std::string pattern = "ðɪs ɪz ɐ lˈɔŋ sˈɛntəns, ɹˈɛd ɐlˈaʊd. ";
    std::vector<std::string> symbols;
    for (size_t i = 0; i < pattern.size();) {
        const auto lead = static_cast<unsigned char>(pattern[i]);
        const size_t length = lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        symbols.push_back(pattern.substr(i, length));
        i += length;
    }
    std::string text;
    for (size_t i = 0; i < characters; ++i) text += symbols[i % symbols.size()];
    return text;
}

void runChain(benchmark::State& state, const std::string& phonemes) {
    KokoroAneManager& manager = *realSizeSet().manager;
    KokoroAneSynthesisResult result;
    double wallMs = 0;
    for (auto _ : state) {
        const auto started = std::chrono::steady_clock::now();
        result = manager.synthesizeFromPhonemesDetailed(phonemes);
        wallMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
        benchmark::DoNotOptimize(result.samples.data());
    }
    const auto& t = result.timings;
    const double audioSeconds = result.durationSeconds();
    state.counters["audio_s"] = audioSeconds;
    state.counters["frames"] = static_cast<double>(result.acousticFrames);
    state.counters["rtf"] = wallMs / 1000.0 / audioSeconds;
    state.counters["first_audio_ms"] = wallMs;
    const std::pair<const char*, double> stages[] = {{"albert", t.albert}, {"postAlbert", t.postAlbert},
                                                     {"alignment", t.alignment}, {"prosody", t.prosody},
                                                     {"noise", t.noise}, {"vocoder", t.vocoder}, {"tail", t.tail}};
    for (const auto& [name, ms] : stages) state.counters[std::string("share_") + name] = ms / wallMs;
    state.counters["share_between_stages"] = (wallMs - t.totalMs()) / wallMs;
}

void BM_KokoroShortSentence(benchmark::State& state) { runChain(state, chunkOf(40)); }
void BM_KokoroFullChunk(benchmark::State& state) { runChain(state, chunkOf(510)); }

BENCHMARK(BM_KokoroShortSentence)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_KokoroFullChunk)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
}  // namespace sonalith

BENCHMARK_MAIN();
