// CTC decoding speed.
//
//   BM_BeamSearchOneMinute  prefix beam search over 750 frames (60 s at 80 ms) of 1,025 entries,
//                           beam 10, 8 candidates, with an ARPA model of 100,000 bigrams;
//                           counter: real-time factor (audio s per wall s)
//   BM_GreedyOneMinute      greedy decoding of the same frames
//   BM_LoadArpaFile         loading a 50 MB ARPA file; counter: MB/s

#include "Sonalith/ASR/Parakeet/SlidingWindow/CTC/ARPALanguageModel.hpp"
#include "Sonalith/ASR/Parakeet/SlidingWindow/CTC/CtcBeamSearch.hpp"
#include "Support/ModelBundleBuilder.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <fstream>
#include <random>
#include <string>

namespace {

using namespace sonalith;

// 750 frames of 80 ms are the 60 s that the realTimeFactor counters multiply by the iteration
// count.
constexpr int kFrames = 750;
constexpr int kEntries = 1025;
// The blank is the last entry, index 1,024, so the vocabulary holds ids 0 to 1,023.
constexpr int64_t kBlank = kEntries - 1;

// The input is built from fixed seeds, so every run decodes the same frames with the same
// vocabulary and language model.
struct Decoding {
    std::vector<std::vector<float>> logProbs;
    CtcVocabulary vocabulary;
    ARPALanguageModel lm;

    Decoding() {
        std::mt19937 random(5);
        std::normal_distribution<float> logit(0.0f, 2.0f);
        std::uniform_int_distribution<int> word(0, 999);
        for (int id = 0; id < kEntries - 1; ++id) {
            vocabulary[id] = (id % 2 == 0 ? "\u2581w" : "p") + std::to_string(id);
        }
        for (int t = 0; t < kFrames; ++t) {
            std::vector<float> row(kEntries);
            for (float& value : row) value = logit(random);
            row[kBlank] += 3.0f;  // blank-heavy, as CTC outputs are
            // Each row is turned into log-probabilities: subtracting the log of the summed
            // exponentials makes the row's exponentials add up to 1.
            float sum = 0.0f;
            for (float value : row) sum += std::exp(value);
            for (float& value : row) value -= std::log(sum);
            logProbs.push_back(std::move(row));
        }
        // Only the 512 even ids get unigrams, each with the same pair of values.
        for (int id = 0; id < kEntries - 1; id += 2) lm.unigrams["w" + std::to_string(id)] = {-3.0f, -0.5f};
        for (int pair = 0; pair < 100000; ++pair) {
            // word(random) gives 0 to 999, so 2 × word % 1024 is an even id from 0 to 1,022; for
            // example, 600 becomes 1,200 % 1,024 = 176. Repeated pairs overwrite each other, so
            // fewer than 100,000 distinct bigrams remain.
            lm.bigrams["w" + std::to_string(2 * word(random) % 1024)]["w" + std::to_string(2 * word(random) % 1024)] =
                {-1.0f, 0.0f};
        }
    }
};

// The shared data is built on the first benchmark's first call, outside its timed loop, and later
// benchmarks reuse it.
const Decoding& decoding() {
    static const Decoding shared;
    return shared;
}

void BM_BeamSearchOneMinute(benchmark::State& state) {
    const Decoding& d = decoding();
    for (auto _ : state) benchmark::DoNotOptimize(ctcBeamSearch(d.logProbs, d.vocabulary, &d.lm, 10, 0.5f, 1.0f, kBlank, 8));
    // kIsRate divides 60 × iterations by the elapsed time; for example, 20 iterations in 1.5 s
    // give a factor of 800.
    state.counters["realTimeFactor"] = benchmark::Counter(60.0 * static_cast<double>(state.iterations()),
                                                          benchmark::Counter::kIsRate);
}

void BM_GreedyOneMinute(benchmark::State& state) {
    const Decoding& d = decoding();
    for (auto _ : state) benchmark::DoNotOptimize(ctcGreedyDecode(d.logProbs, d.vocabulary, kBlank));
    state.counters["realTimeFactor"] = benchmark::Counter(60.0 * static_cast<double>(state.iterations()),
                                                          benchmark::Counter::kIsRate);
}

// About 50 MB: 20,000 unigrams, bigrams to fill, and a 3-gram section that is read past.
std::filesystem::path writeArpa(const std::filesystem::path& folder) {
    const std::filesystem::path path = folder / "large.arpa";
    std::ofstream file(path, std::ios::binary);
    file << "\\data\\\nngram 1=20000\nngram 2=1500000\nngram 3=200000\n\n\\1-grams:\n";
    for (int i = 0; i < 20000; ++i) file << "-4.2\tword" << i << "\t-0.31\n";
    file << "\n\\2-grams:\n";
    // Both words depend only on i modulo 20,000, so the 1,500,000 lines hold just 20,000 distinct
    // pairs, each written 75 times.
    for (int i = 0; i < 1500000; ++i) file << "-1.75\tword" << i % 20000 << "\tword" << (i * 7) % 20000 << "\t-0.1\n";
    file << "\n\\3-grams:\n";
    // Trigram lines have no trailing column after the words.
    for (int i = 0; i < 200000; ++i) file << "-0.5\tword" << i % 20000 << "\tword" << i % 97 << "\tword" << i % 13 << "\n";
    file << "\\end\\\n";
    return path;
}

void BM_LoadArpaFile(benchmark::State& state) {
    // The file is written once per benchmark run, before the timed loop, so only loading is
    // measured.
    const sonalith::testsupport::TemporaryDirectory folder;
    const std::filesystem::path path = writeArpa(folder.path());
    // Megabytes here are decimal (1e6 bytes), for both the fileMB and MBps counters.
    const double megabytes = static_cast<double>(std::filesystem::file_size(path)) / 1e6;
    for (auto _ : state) benchmark::DoNotOptimize(ARPALanguageModel::load(path));
    state.counters["fileMB"] = megabytes;
    state.counters["MBps"] = benchmark::Counter(megabytes * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_BeamSearchOneMinute)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GreedyOneMinute)->Unit(benchmark::kMillisecond)->UseRealTime();
// Iterations(3) fixes the count at three instead of letting the library pick it.
BENCHMARK(BM_LoadArpaFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK_MAIN();
