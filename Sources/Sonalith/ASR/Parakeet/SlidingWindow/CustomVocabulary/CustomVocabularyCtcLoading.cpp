/*
 * Prepares and loads the CTC models before reading the vocabulary, so a download or model failure
 * surfaces first. It then re-encodes each term's text with the CTC tokenizer.
 */
#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyCtcLoading.hpp"

#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcTokenizer.hpp"

namespace sonalith {

CustomVocabularyWithCtcModels CustomVocabularyContext::loadWithCtcTokens(const std::string& path,
                                                                         CtcModelVariant ctcVariant,
                                                                         std::stop_token stop) {
    const std::filesystem::path folder = CtcModels::download(std::nullopt, ctcVariant, false, stop);
    CtcModels models = CtcModels::load(folder, ctcVariant, stop);
    CustomVocabularyContext loaded = loadVocabularyFile(path);
    const auto tokenizer = CtcTokenizer::load(CtcModels::defaultCacheDirectory(ctcVariant));
    // The copy keeps alpha and the thresholds; only the terms are rebuilt.
    CustomVocabularyContext vocab = loaded;
    vocab.terms.clear();
    for (const CustomVocabularyTerm& term : loaded.terms) {
        std::vector<int64_t> ids = tokenizer->encode(term.text());
        // An empty encoding would leave searchableTokenIds null, so such a term is left out.
        if (ids.empty()) continue;
        vocab.terms.emplace_back(term.text(), term.weight(), term.aliases(), std::nullopt, std::move(ids),
                                 term.minSimilarity());
    }
    return {std::move(vocab), std::move(models)};
}

}  // namespace sonalith
