/*
 * Builds the shared test inputs for the rescorer tests on the tiny CTC set. These are rescorers
 * whose spotter has no models, terms carrying CTC ids, log-probability frames that each peak at
 * one chosen id, and evenly spaced word timings. Tests feed the frames and timings straight to the
 * rescorer's passes.
 */
#include "RescorerFixtures.hpp"

#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcTokenizer.hpp"
#include "Support/CtcModelSet.hpp"
#include "Support/ModelBundleBuilder.hpp"

#include <fstream>

namespace sonalith::rescorerfixtures {

namespace fs = std::filesystem;

VocabularyRescorer tinyRescorer(std::vector<CustomVocabularyTerm> terms, bool useBKTree,
                                VocabularyRescorer::Config config) {
    // The tokenizer is built once and shared by every rescorer. Its folder is a function static as
    // well, so the directory lives until the program exits.
    static const std::shared_ptr<const CtcTokenizer> tokenizer = [] {
        static testsupport::TemporaryDirectory folder;
        std::ofstream(folder.path() / "tokenizer.json") << testsupport::ctcTokenizerText();
        return CtcTokenizer::load(folder.path());
    }();
    CustomVocabularyContext vocabulary;
    vocabulary.terms = std::move(terms);
    // CtcModels{} holds no models; the rescorer only reads the log-probabilities the tests pass
    // in.
    return VocabularyRescorer(CtcKeywordSpotter(CtcModels{}, testsupport::kCtcBlankId), std::move(vocabulary), tokenizer,
                              config, useBKTree);
}

CustomVocabularyTerm termWithIds(const std::string& text, std::vector<int64_t> ids,
                                 std::optional<std::vector<std::string>> aliases, std::optional<float> minSimilarity) {
    // The ids go into the CTC token id slot, and weight and tokenIds stay absent.
    return CustomVocabularyTerm(text, std::nullopt, std::move(aliases), std::nullopt, std::move(ids), minSimilarity);
}

LogProbMatrix framesOf(const std::vector<int>& ids, size_t trailingBlanks) {
    LogProbMatrix matrix;
    // One row per id, and each row peaks at that id.
    for (int id : ids) matrix.push_back(testsupport::ctcLogProbRow(id));
    // Each -1 row peaks at the blank.
    for (size_t k = 0; k < trailingBlanks; ++k) matrix.push_back(testsupport::ctcLogProbRow(-1));
    return matrix;
}

std::vector<VocabularyRescorer::WordTiming> wordsAt(const std::vector<std::string>& words, double start,
                                                    double wordSeconds) {
    std::vector<VocabularyRescorer::WordTiming> timings;
    for (size_t i = 0; i < words.size(); ++i) {
        // Word i covers [start + i·w, start + (i+1)·w). With start 0 and w 0.1, the third word
        // spans 0.2 to 0.3.
        timings.push_back({words[i], start + static_cast<double>(i) * wordSeconds,
                           start + static_cast<double>(i + 1) * wordSeconds});
    }
    return timings;
}

}  // namespace sonalith::rescorerfixtures
