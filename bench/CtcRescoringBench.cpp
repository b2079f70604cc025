// Vocabulary rescoring of one 15 s window: 40 transcript words, a 188 x 1,025 matrix of CTC
// log-probabilities (random, blank-heavy, as a CTC head gives them) and 100 terms, six of which
// the transcript misspells so that candidates reach the CTC comparison.
//
//   BM_RescoreWindowHundredTerms   the entry with the term-centric pass (what `create` builds);
//                                  counter: real-time factor (audio s per wall s)
//   BM_RescoreWindowHundredTermsWithTree  the word-centric pass over a BK-tree
//   BM_RescoreWindowTenTerms       ten terms, so the spotter-anchored rescue runs too
//   BM_RescoreWindowLargeVocabulary/<terms>  the hundred terms plus random ones up to <terms>, each
//                                  with an alias: the pass's work should grow with the vocabulary,
//                                  not its square (a walk of the vocabulary per term once made
//                                  100,000 terms take over a minute)
//
// The tokenizer is the tiny test set's (letters and a few pieces), so terms encode into more,
// shorter pieces than a real 1,024-piece vocabulary gives: the CTC searches are longer, not shorter.

#include "Sonalith/ASR/Parakeet/ASRResult.hpp"
#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/VocabularyRescorer.hpp"
#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcTokenizer.hpp"
#include "Support/CtcModelSet.hpp"
#include "Support/ModelBundleBuilder.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <random>
#include <string>

namespace {

using namespace sonalith;

constexpr int kFrames = 188;
constexpr int kEntries = 1025;
constexpr int kWords = 40;
constexpr double kWindowSeconds = 15.0;
constexpr double kFrameSeconds = kWindowSeconds / kFrames;

std::string randomWord(std::mt19937& random, int shortest, int longest) {
    std::uniform_int_distribution<int> length(shortest, longest);
    std::uniform_int_distribution<int> letter(0, 25);
    std::string word;
    for (int i = length(random); i > 0; --i) word += static_cast<char>('a' + letter(random));
    return word;
}

LogProbMatrix randomLogProbs(std::mt19937& random) {
    std::normal_distribution<float> logit(0.0f, 2.0f);
    LogProbMatrix matrix;
    for (int t = 0; t < kFrames; ++t) {
        std::vector<float> row(kEntries);
        for (float& value : row) value = logit(random);
        row[kEntries - 1] += 6.0f;
        float sum = 0.0f;
        for (float value : row) sum += std::exp(value);
        for (float& value : row) value -= std::log(sum);
        matrix.push_back(std::move(row));
    }
    return matrix;
}

struct Window {
    testsupport::TemporaryDirectory folder;
    std::shared_ptr<const CtcTokenizer> tokenizer;
    LogProbMatrix logProbs;
    std::vector<CustomVocabularyTerm> terms;
    std::vector<TokenTiming> tokens;
    std::string transcript;

    Window() {
        std::ofstream(folder.path() / "tokenizer.json") << testsupport::ctcTokenizerText();
        tokenizer = CtcTokenizer::load(folder.path());
        std::mt19937 random(11);
        logProbs = randomLogProbs(random);
        for (int t = 0; t < 100; ++t) {
            std::string text = randomWord(random, 5, 11);
            if (t % 5 == 0) text += " " + randomWord(random, 3, 7);
            text[0] = static_cast<char>(text[0] - 'a' + 'A');
            terms.emplace_back(text, std::nullopt, std::nullopt, std::nullopt, tokenizer->encode(text));
        }
        for (int w = 0; w < kWords; ++w) {
            std::string word = randomWord(random, 2, 8);
            if (w % 7 == 3) {  // a misspelt term: its first word with one letter changed
                const std::string& term = terms[static_cast<size_t>(w)].textLowercased();
                word = term.substr(0, term.find(' '));
                word[1] = word[1] == 'x' ? 'y' : 'x';
            }
            const double start = w * kWindowSeconds / kWords;
            tokens.push_back({"\u2581" + word, 1, start, start + kWindowSeconds / kWords, 1.0f});
            transcript += (w == 0 ? "" : " ") + word;
        }
    }

    VocabularyRescorer rescorer(size_t termCount, bool useBKTree) const {
        CustomVocabularyContext vocabulary;
        vocabulary.terms.assign(terms.begin(), terms.begin() + static_cast<ptrdiff_t>(std::min(termCount, terms.size())));
        std::mt19937 random(29);
        while (vocabulary.terms.size() < termCount) {
            const std::string text = randomWord(random, 5, 11);
            vocabulary.terms.emplace_back(text, std::nullopt, std::vector<std::string>{text + " " + randomWord(random, 2, 4)},
                                          std::nullopt, tokenizer->encode(text));
        }
        return VocabularyRescorer(CtcKeywordSpotter(CtcModels{}, kEntries - 1), std::move(vocabulary), tokenizer,
                                  VocabularyRescorer::Config{}, useBKTree);
    }
};

const Window& window() {
    static const Window shared;
    return shared;
}

void rescoreLoop(benchmark::State& state, const VocabularyRescorer& rescorer) {
    const Window& w = window();
    size_t replaced = 0;
    for (auto _ : state) {
        const auto output =
            rescorer.ctcTokenRescore(w.transcript, w.tokens, w.logProbs, kFrameSeconds, 4.5f, 0.5, 0.55f);
        replaced = output.replacements.size();
        benchmark::DoNotOptimize(output);
    }
    state.counters["realTimeFactor"] =
        benchmark::Counter(kWindowSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["replacements"] = static_cast<double>(replaced);
}

void BM_RescoreWindowHundredTerms(benchmark::State& state) { rescoreLoop(state, window().rescorer(100, false)); }
void BM_RescoreWindowHundredTermsWithTree(benchmark::State& state) { rescoreLoop(state, window().rescorer(100, true)); }
void BM_RescoreWindowTenTerms(benchmark::State& state) { rescoreLoop(state, window().rescorer(10, false)); }
void BM_RescoreWindowLargeVocabulary(benchmark::State& state) {
    rescoreLoop(state, window().rescorer(static_cast<size_t>(state.range(0)), false));
}

}  // namespace

// Rates against wall time: a rescoring runs on the caller's thread, and on a busy machine CPU time
// would flatter it.
BENCHMARK(BM_RescoreWindowHundredTerms)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RescoreWindowHundredTermsWithTree)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RescoreWindowTenTerms)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RescoreWindowLargeVocabulary)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
