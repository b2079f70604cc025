#pragma once

#include "Sonalith/Shared/AppLogger.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace sonalith {

class G2PModel;

// English text to the phoneme string StyleTTS2 reads: numbers and clock times spelled out,
// words resolved from the lexicon (case-sensitive table as written, then both tables by key),
// as letter names ("AI", "US", and two to five capitals the lexicon lacks), or by the neural
// G2P model; Misaki diphthong shorthands ("A", "O", "I", "Y", "W") expanded to IPA; words and
// punctuation joined by single spaces. A word nothing resolves passes as its letters.
//
// An immutable value over its two tables (keys in canonical form, as LexiconAssetCache keeps
// them) and a G2P model it does not own; any thread.
class StyleTTS2Phonemizer {
public:
    using Table = std::unordered_map<std::string, std::vector<std::string>>;

    // `g2p` must outlive the phonemizer; absent means `G2PModel::shared()`.
    StyleTTS2Phonemizer(Table wordToPhonemes, Table caseSensitiveWordToPhonemes, G2PModel* g2p = nullptr);

    // The empty string for blank text. Throws StyleTTS2Error::phonemizationFailed when no word
    // was resolved by the lexicon or the G2P model and none was punctuation.
    std::string phonemize(std::string_view text) const;
    // `phonemize`, then the text cleaner's ids after the pad.
    std::vector<int32_t> encode(std::string_view text) const;

    // Letters, numbers, "'" and "-" make words; white space separates; any other character is
    // a word of its own.
    static std::vector<std::string> splitWords(std::string_view text);
    static std::string expandMisakiShorthand(std::string_view phonemes);

private:
    std::optional<std::vector<std::string>> lookupLexicon(const std::string& word) const;
    std::optional<std::string> spellAsLetterNames(const std::string& word) const;
    std::optional<std::string> resolveWithLexicon(const std::string& word) const;
    // The G2P model's phonemes, or nothing (logged) when it fails or yields none.
    std::optional<std::string> predict(const std::string& word) const;

    AppLogger logger_{"StyleTTS2Phonemizer"};
    Table wordToPhonemes_;
    Table caseSensitiveWordToPhonemes_;
    G2PModel* g2p_;
};

}  // namespace sonalith
