// Mandarin text front end speed.
// BM_MandarinDictionaryAndHmm: a 200-character paragraph through the pipeline with a real-sized
//   dictionary (every unified ideograph with one or two readings, 300,000 phrases) and segmenter
//   tables, without the polyphone model. Counters: characters a second, and that rate against
//   speaking the text (about 4 characters a second).
// BM_MandarinPolyphonePerTarget: the polyphone model on a real-sized random-weight BERT (12
//   layers, width 768, 512 tokens): wall time per decided target of `disambiguate`, against one
//   bare prediction of the same program with ready inputs, measured in the same run.
// BM_MandarinNumberDigitRun / BM_MandarinNumberGroupedRun: the number normaliser on one run of
//   digits, or of comma groups ("1,234,234,..."), of the given length. Such runs were once
//   walked to their end from every start in them (64,000 digits took 96-115 s); the time per
//   character should stay flat from 16,384 to 131,072 characters. (Runs past about 200,000
//   digits stop at ICU's backtracking stack limit, which a captured digit loop fills one entry a
//   digit.)
#include "RealSizeG2pwModel.hpp"
#include "Platform/ModelRuntime/Model.hpp"
#include "Sonalith/Shared/TextRules.hpp"
#include "Sonalith/Shared/TextUnicode.hpp"
#include "Sonalith/TTS/KokoroAne/G2P/Mandarin/MandarinG2P.hpp"
#include "Sonalith/TTS/KokoroAne/G2P/Mandarin/MandarinG2pwModel.hpp"
#include "Sonalith/TTS/KokoroAne/G2P/Mandarin/MandarinJiebaHmm.hpp"
#include "Sonalith/TTS/KokoroAne/G2P/Mandarin/MandarinNumberNormalizer.hpp"
#include "Sonalith/TTS/KokoroAne/G2P/Mandarin/MandarinPinyinDict.hpp"
#include "Support/TestFiles.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <iostream>
#include <random>

namespace sonalith {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char32_t kFirstIdeograph = 0x4E00;
constexpr char32_t kLastIdeograph = 0x9FFF;
constexpr double kSpokenCharactersPerSecond = 4.0;

std::string character(char32_t scalar) {
    std::string text;
    TextRules::appendScalar(text, scalar);
    return text;
}

char32_t commonIdeograph(std::mt19937& random) {
    // Most running text uses a few thousand characters.
    return kFirstIdeograph + static_cast<char32_t>(random() % 3500);
}

MandarinPinyinDict realSizeDictionary(std::mt19937& random) {
    const std::vector<std::string> syllables{"zhōng", "guó", "rén", "hǎo", "xíng", "háng", "shì", "jiè", "nǐ", "wǒ",
                                             "bù", "yī", "le", "de", "zài", "shàng", "xià", "lái", "qù", "ài"};
    const auto reading = [&] { return syllables[random() % syllables.size()]; };
    MandarinPinyinDict::Singles singles;
    for (char32_t scalar = kFirstIdeograph; scalar <= kLastIdeograph; ++scalar) {
        singles[scalar] = random() % 8 == 0 ? std::vector<std::string>{reading(), reading()} : std::vector<std::string>{reading()};
    }
    MandarinPinyinDict::Phrases phrases;
    while (phrases.size() < 300000) {
        const size_t length = 2 + random() % 3;
        std::string phrase;
        std::vector<std::string> readings;
        for (size_t i = 0; i < length; ++i) {
            phrase += character(commonIdeograph(random));
            readings.push_back(reading());
        }
        phrases.emplace(std::move(phrase), std::move(readings));
    }
    return MandarinPinyinDict(std::move(phrases), std::move(singles));
}

MandarinJiebaHmm realSizeHmm(std::mt19937& random) {
    std::uniform_real_distribution<double> score(-12.0, -2.0);
    MandarinJiebaHmmTables::Emit emit;
    for (char32_t scalar = kFirstIdeograph; scalar <= kLastIdeograph; ++scalar) {
        emit[character(scalar)] = {score(random), score(random), score(random), score(random)};
    }
    const double never = -3.14e100;
    const MandarinJiebaHmmTables::Trans trans{{{never, -0.9, -0.5, never}, {never, -1.2, -0.3, never},
                                               {-0.7, never, never, -0.7}, {-0.7, never, never, -0.7}}};
    return MandarinJiebaHmm(MandarinJiebaHmmTables({-0.6, never, never, -0.8}, trans, std::move(emit)));
}

std::string paragraph(std::mt19937& random, size_t characters) {
    std::string text;
    for (size_t i = 1; i <= characters; ++i) text += i % 17 == 0 ? std::string("，") : character(commonIdeograph(random));
    return text;
}

void BM_MandarinDictionaryAndHmm(benchmark::State& state) {
    std::mt19937 random(32);
    const MandarinG2P g2p(realSizeDictionary(random), realSizeHmm(random), nullptr);
    const std::string text = paragraph(random, 200);
    const double characters = static_cast<double>(graphemeClusterCount(text));
    for (auto _ : state) benchmark::DoNotOptimize(g2p.phonemize(text));
    state.counters["chars_per_s"] = benchmark::Counter(characters, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["x_speaking"] =
        benchmark::Counter(characters / kSpokenCharactersPerSecond, benchmark::Counter::kIsIterationInvariantRate);
}

void normalizeLoop(benchmark::State& state, const std::string& text) {
    for (auto _ : state) benchmark::DoNotOptimize(MandarinNumberNormalizer::normalize(text));
    state.counters["chars_per_s"] =
        benchmark::Counter(static_cast<double>(text.size()), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_MandarinNumberDigitRun(benchmark::State& state) {
    normalizeLoop(state, std::string(static_cast<size_t>(state.range(0)), '7'));
}

void BM_MandarinNumberGroupedRun(benchmark::State& state) {
    std::string text = "1";
    while (text.size() < static_cast<size_t>(state.range(0))) text += ",234";
    normalizeLoop(state, text);
}

struct PolyphoneSet {
    static constexpr int64_t kVocabulary = 21128;
    static constexpr int64_t kLabels = 876;

    PolyphoneSet() {
        std::mt19937 random(108);
        const auto bundle = folder.path() / "g2pw.mlmodelc";
        const int64_t weights = benchsupport::writeRealSizeG2pwModel(bundle, kVocabulary, kLabels, random);
        std::cerr << "g2pW real-size model: " << weights << " weights\n";
        model = ml::Model::load(bundle, {.computeUnits = ml::ComputeUnits::cpuAndNeuralEngine});
        std::unordered_map<std::string, int32_t> vocab{{"[PAD]", 0}, {"[UNK]", 100}, {"[CLS]", 101}, {"[SEP]", 102}};
        for (int32_t id = 0; id < 20000; ++id) vocab[character(kFirstIdeograph + static_cast<char32_t>(id))] = 103 + id;
        std::string catalogue;
        for (int64_t label = 0; label < kLabels; ++label) {
            catalogue += character(kFirstIdeograph + static_cast<char32_t>(label / 2)) + " L" + std::to_string(1000 + label) + "\n";
        }
        g2pw = std::make_unique<MandarinG2pwModel>(model, MandarinBertTokenizer(vocab), MandarinPolyphoneCatalog(catalogue),
                                                   MandarinBertTokenizer::defaultMaxLength);
    }

    testsupport::TemporaryDirectory folder;
    std::shared_ptr<const ml::Model> model;
    std::unique_ptr<MandarinG2pwModel> g2pw;
};

void BM_MandarinPolyphonePerTarget(benchmark::State& state) {
    static PolyphoneSet set;
    std::mt19937 random(7);
    std::vector<std::string> chars = graphemeClusters(paragraph(random, 60));
    const std::vector<int> targets{3, 17, 31, 45};
    for (const int target : targets) chars[static_cast<size_t>(target)] = character(kFirstIdeograph + 5);  // a polyphone
    const MandarinBertTokenizer::Encoded encoded = set.g2pw->tokenizer().encode(chars, MandarinBertTokenizer::defaultMaxLength);
    const std::vector<int64_t> shape{1, MandarinBertTokenizer::defaultMaxLength};
    const ml::DictionaryFeatureProvider bareInputs({
        {"input_ids", MandarinG2pwModel::makeInt32Array(encoded.inputIds, shape)},
        {"attention_mask", MandarinG2pwModel::makeInt32Array(encoded.attentionMask, shape)},
        {"token_type_ids", MandarinG2pwModel::makeInt32Array(encoded.tokenTypeIds, shape)},
        {"target_position", MandarinG2pwModel::makeInt32Array({4}, {1})},
    });
    const auto millisecondsOf = [](auto&& action) {
        const auto started = Clock::now();
        action();
        return std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    };
    const auto bare = [&] { benchmark::DoNotOptimize(set.model->prediction(bareInputs)); };
    bare();  // the first prediction touches every weight page
    double bareMs = 0;
    double perTargetMs = 0;
    for (auto _ : state) {
        // Bare predictions before and after the call, so a change of machine load between them
        // shows in both figures alike.
        bareMs += millisecondsOf(bare) / 2;
        std::map<int, std::string> chosen;
        perTargetMs += millisecondsOf([&] { chosen = set.g2pw->disambiguate(chars, targets); }) /
                       static_cast<double>(targets.size());
        bareMs += millisecondsOf(bare) / 2;
        if (chosen.size() != targets.size()) state.SkipWithError("a target was not decided");
    }
    const double iterations = static_cast<double>(state.iterations());
    state.counters["bare_prediction_ms"] = bareMs / iterations;
    state.counters["per_target_ms"] = perTargetMs / iterations;
    state.counters["per_target_vs_bare"] = perTargetMs / bareMs;
}

BENCHMARK(BM_MandarinDictionaryAndHmm)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MandarinNumberDigitRun)->RangeMultiplier(2)->Range(16 << 10, 128 << 10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MandarinNumberGroupedRun)->RangeMultiplier(2)->Range(16 << 10, 128 << 10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MandarinPolyphonePerTarget)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace sonalith

BENCHMARK_MAIN();
