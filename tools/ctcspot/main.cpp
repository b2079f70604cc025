// Context biasing from the command line.
//
//   ctcspot write-set [--variant NAME] <folder>
//       writes the tiny CTC model set (both bundles, vocab.json, tokenizer.json); NAME is one of
//       the test-support layouts (float32, float16AudioRankOne, ...)
//   ctcspot spot [--min-score S] [--greedy] [--beam WIDTH] [--candidates N] [--lm FILE.arpa]
//                [--lm-weight W] [--word-bonus B] <model-folder> <vocabulary-file> <audio-file>
//       loads the bundle in <model-folder> as it is, gives the vocabulary's terms CTC token ids
//       with the folder's tokenizer, and prints every term spotted in the audio (any format the
//       audio layer reads, converted to 16 kHz mono) with its score and times; --greedy and
//       --beam also print the decoded text.

#include "Sonalith/ASR/Parakeet/SlidingWindow/CTC/ARPALanguageModel.hpp"
#include "Sonalith/ASR/Parakeet/SlidingWindow/CTC/CtcBeamSearch.hpp"
#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcKeywordSpotter.hpp"
#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcTokenizer.hpp"
#include "Sonalith/Shared/AudioConverter.hpp"
#include "Sonalith/Shared/NumberText.hpp"
#include "Support/CtcModelSet.hpp"

#include <cstdio>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace sonalith;

int usage() {
    std::cerr << "usage: ctcspot write-set [--variant NAME] <folder>\n"
                 "       ctcspot spot [--min-score S] [--greedy] [--beam WIDTH] [--candidates N] [--lm FILE.arpa]\n"
                 "                    [--lm-weight W] [--word-bonus B] <model-folder> <vocabulary-file> <audio-file>\n";
    return 2;
}

int writeSet(const std::vector<std::string>& arguments) {
    testsupport::CtcSetOptions options;
    std::string folder;
    for (size_t i = 0; i < arguments.size(); ++i) {
        if (arguments[i] == "--variant" && i + 1 < arguments.size()) {
            const std::string name = arguments[++i];
            bool known = false;
            for (const auto& variant : testsupport::ctcSetVariants()) {
                if (variant.name == name) {
                    options = variant;
                    known = true;
                }
            }
            if (!known) return usage();
        } else if (folder.empty()) {
            folder = arguments[i];
        } else {
            return usage();
        }
    }
    if (folder.empty()) return usage();
    testsupport::writeCtcSet(folder, options);
    std::cout << "wrote the tiny CTC set (" << options.name << ") to " << folder << "\n";
    return 0;
}

struct SpotOptions {
    std::optional<float> minScore;
    bool greedy = false;
    int beamWidth = 0;
    int candidates = 8;
    std::optional<std::string> lmFile;
    float lmWeight = 0.5f;
    float wordBonus = 0.0f;
    std::vector<std::string> paths;
};

std::optional<SpotOptions> parseSpot(const std::vector<std::string>& arguments) {
    SpotOptions options;
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        const bool hasValue = i + 1 < arguments.size();
        const auto number = [&]() { return hasValue ? floatFromText(arguments[++i]) : std::nullopt; };
        const auto count = [&]() { return hasValue ? int64FromText(arguments[++i]) : std::nullopt; };
        if (argument == "--greedy") {
            options.greedy = true;
        } else if (argument == "--min-score") {
            if (!(options.minScore = number())) return std::nullopt;
        } else if (argument == "--beam" || argument == "--candidates") {
            const std::optional<int64_t> value = count();
            if (!value || *value < 0 || *value > 1000) return std::nullopt;
            (argument == "--beam" ? options.beamWidth : options.candidates) = static_cast<int>(*value);
        } else if (argument == "--lm" && hasValue) {
            options.lmFile = arguments[++i];
        } else if (argument == "--lm-weight" || argument == "--word-bonus") {
            const std::optional<float> value = number();
            if (!value) return std::nullopt;
            (argument == "--lm-weight" ? options.lmWeight : options.wordBonus) = *value;
        } else {
            options.paths.push_back(argument);
        }
    }
    if (options.paths.size() != 3) return std::nullopt;
    return options;
}

CustomVocabularyContext withCtcTokenIds(CustomVocabularyContext vocabulary, const CtcTokenizer& tokenizer) {
    std::vector<CustomVocabularyTerm> terms;
    for (const CustomVocabularyTerm& term : vocabulary.terms) {
        std::vector<int64_t> ids = tokenizer.encode(term.text());
        if (!ids.empty()) {
            terms.emplace_back(term.text(), term.weight(), term.aliases(), std::nullopt, std::move(ids), term.minSimilarity());
        }
    }
    vocabulary.terms = std::move(terms);
    return vocabulary;
}

int spot(const SpotOptions& options) {
    const CtcModels models = CtcModels::loadDirect(options.paths[0], CtcModelVariant::ctc110m);
    const CustomVocabularyContext vocabulary = withCtcTokenIds(
        CustomVocabularyContext::loadVocabularyFile(options.paths[1]), *CtcTokenizer::load(options.paths[0]));
    const std::vector<float> samples = AudioConverter().resampleAudioFile(options.paths[2]);
    const auto blankId = static_cast<int64_t>(models.vocabulary.size());
    const CtcKeywordSpotter spotter(models, blankId);
    const auto result = spotter.spotKeywordsWithLogProbs(samples, vocabulary, options.minScore);
    std::printf("%lld frames of %.4f s\n", static_cast<long long>(result.totalFrames), result.frameDuration);
    for (const auto& detection : result.detections) {
        std::printf("%s\tscore %.3f\tframes %lld-%lld\t%.3f-%.3f s\n", detection.term.text().c_str(), detection.score,
                    static_cast<long long>(detection.startFrame), static_cast<long long>(detection.endFrame),
                    detection.startTime, detection.endTime);
    }
    if (options.greedy) std::printf("greedy: %s\n", ctcGreedyDecode(result.logProbs, models.vocabulary, blankId).c_str());
    if (options.beamWidth > 0) {
        const std::optional<ARPALanguageModel> lm =
            options.lmFile ? std::optional(ARPALanguageModel::load(*options.lmFile)) : std::nullopt;
        const std::string text = ctcBeamSearch(result.logProbs, models.vocabulary, lm ? &*lm : nullptr,
                                               options.beamWidth, options.lmWeight, options.wordBonus, blankId,
                                               options.candidates);
        std::printf("beam: %s\n", text.c_str());
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string command = argv[1];
    const std::vector<std::string> arguments(argv + 2, argv + argc);
    try {
        if (command == "write-set") return writeSet(arguments);
        if (command == "spot") {
            const std::optional<SpotOptions> options = parseSpot(arguments);
            return options ? spot(*options) : usage();
        }
        return usage();
    } catch (const std::exception& error) {
        std::cerr << "ctcspot: " << error.what() << "\n";
        return 1;
    }
}
