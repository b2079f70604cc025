#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace sonalith {

// Turns normalised English text into the phoneme string the Kokoro English voices read: one
// group of phoneme symbols per word, groups joined by single spaces, with the punctuation the
// vocabulary can encode glued to the end of the group before it.
//
// A word is looked up, first hit wins, in the caller's custom lexicon (as written, then by its
// key), as letter names for the letter-name initialisms ("US", "AI"), in the two lexicon tables,
// as letter names for two to five capitals, and last through the caller's fallback (given the
// key). Keys are lower-cased words keeping only letters, marks, decimal digits and "'". Table
// keys match under canonical equivalence. An immutable value: safe from any thread.
class KokoroAneEnglishPhonemizer {
public:
    using Table = std::unordered_map<std::string, std::vector<std::string>>;
    using Lexicon = std::unordered_map<std::string, std::string>;
    // The key of a word no table knows -> its phoneme tokens, or nothing. May throw.
    using Fallback = std::function<std::optional<std::vector<std::string>>(const std::string& key)>;

    KokoroAneEnglishPhonemizer(Table wordToPhonemes, Table caseSensitiveWordToPhonemes, Lexicon customLexicon,
                               std::unordered_set<std::string> allowedPunctuation);

    // Throws KokoroAneError::inputProcessingFailed for text that is empty after trimming
    // ("(empty input)") or gives no phonemes at all; a fallback's error is passed on (after a
    // warning) and ends the call.
    std::string phonemize(std::string_view text, const Fallback& fallback) const;

    // Words (letters, numbers, "-" and inner apostrophes, or a leading apostrophe of "'cause",
    // "'em", "'til", "'tis", "'twas", "'twere") and single other characters; white space dropped.
    static std::vector<std::string> splitWords(std::string_view text);
    static std::string normalizeKey(std::string_view word);

private:
    std::optional<std::string> resolveWord(const std::string& word, const Fallback& fallback) const;
    std::optional<std::string> lexiconEntry(const std::string& word, const std::string& key) const;
    std::optional<std::string> spellAsLetterNames(const std::string& word) const;

    Table wordToPhonemes_;
    Table caseSensitiveWordToPhonemes_;
    Lexicon customLexicon_;
    std::unordered_set<std::string> allowedPunctuation_;
};

}  // namespace sonalith
