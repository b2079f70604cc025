/*
 * Maps phoneme strings to StyleTTS2 token ids through one symbol table: the pad symbol at id 0,
 * then the grapheme clusters of the punctuation, letter and IPA sets in that order. The table and
 * its reverse dictionary are function-local statics, built once on first use and only read
 * afterwards.
 */
#include "Sonalith/TTS/StyleTTS2/Pipeline/Tokenizer/StyleTTS2TextCleaner.hpp"

#include "Sonalith/Shared/TextUnicode.hpp"

namespace sonalith::StyleTTS2TextCleaner {

const std::string_view ipaLetters =
    "\u0251\u0250\u0252\u00e6\u0253\u0299\u03b2\u0254\u0255\u00e7\u0257\u0256\u00f0\u02a4\u0259\u0258\u025a\u025b"
    "\u025c\u025d\u025e\u025f\u0284\u0261\u0260\u0262\u029b\u0266\u0267\u0127\u0265\u029c\u0268\u026a\u029d\u026d"
    "\u026c\u026b\u026e\u029f\u0271\u026f\u0270\u014b\u0273\u0272\u0274\u00f8\u0275\u0278\u03b8\u0153\u0276\u0298"
    "\u0279\u027a\u027e\u027b\u0280\u0281\u027d\u0282\u0283\u0288\u02a7\u0289\u028a\u028b\u2c71\u028c\u0263\u0264"
    "\u028d\u03c7\u028e\u028f\u0291\u0290\u0292\u0294\u02a1\u0295\u02a2\u01c0\u01c1\u01c2\u01c3\u02c8\u02cc\u02d0"
    "\u02d1\u02bc\u02b4\u02b0\u02b1\u02b2\u02b7\u02e0\u02e4\u02de\u2193\u2191\u2192\u2197\u2198'\u0329'\u1d7b";

const std::vector<std::string>& symbols() {
    static const std::vector<std::string> table = [] {
        std::vector<std::string> all{std::string(padSymbol)};
        for (std::string_view part : {punctuation, letters, ipaLetters}) {
            for (std::string& character : graphemeClusters(part)) all.push_back(std::move(character));
        }
        return all;
    }();
    return table;
}

const std::unordered_map<std::string, int32_t>& dictionary() {
    static const std::unordered_map<std::string, int32_t> table = [] {
        std::unordered_map<std::string, int32_t> ids;
        const std::vector<std::string>& all = symbols();
        // Keys are canonicalized and assigned in index order, so when two symbols share a key the
        // later index wins.
        for (size_t id = 0; id < all.size(); ++id) ids[canonicalKey(all[id])] = static_cast<int32_t>(id);
        return ids;
    }();
    return table;
}

int vocabularySize() { return static_cast<int>(symbols().size()); }

std::vector<int32_t> encode(std::string_view text, bool prependPad) {
    const std::vector<std::string> characters = graphemeClusters(text);
    std::vector<int32_t> ids;
    ids.reserve(characters.size() + (prependPad ? 1 : 0));
    // Id 0 is the pad symbol. Clusters with no entry are dropped without error, so the result can
    // be shorter than the text; "ab" with the pad gives 0, id(a), id(b).
    if (prependPad) ids.push_back(0);
    const auto& table = dictionary();
    for (const std::string& character : characters) {
        const auto found = table.find(canonicalKey(character));
        if (found != table.end()) ids.push_back(found->second);
    }
    return ids;
}

}  // namespace sonalith::StyleTTS2TextCleaner
