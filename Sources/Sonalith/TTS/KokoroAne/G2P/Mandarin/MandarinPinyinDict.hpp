#pragma once

#include "Platform/Base/SonalithError.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace sonalith {

// The pinyin readings of single characters and of multi-character phrases, as the two binary
// files "pinyin_single.bin" and "pinyin_phrases.bin" hold them. Readings are tone-marked
// syllables exactly as stored ("zhōng"); the first reading of a character is its default, and a
// character with several is a polyphone.
//
// File layouts (headerless records to the end of the file, little-endian):
//   singles  u32 code point, u8 n, then n times (u8 length, UTF-8 text)
//   phrases  u16 byte length P, P bytes UTF-8 phrase, u8 n, then n times (u8 length, UTF-8 text)
// The parsers check every length against the data before reading it and fail at the first
// defect with LoadError, returning nothing of a failed parse.
//
// Immutable once built; safe to share between threads.
class MandarinPinyinDict {
public:
    using Phrases = std::unordered_map<std::string, std::vector<std::string>>;
    using Singles = std::unordered_map<uint32_t, std::vector<std::string>>;

    class LoadError : public SonalithError {
    public:
        enum class Kind { truncated };
        // "Mandarin G2P dict <label> is truncated"
        static LoadError truncated(std::string label);
        Kind kind;
        std::string label;

    private:
        LoadError(Kind kind, std::string label, const std::string& message);
    };

    // Phrase keys are stored in one normal form (NFC), so canonically equivalent spellings of a
    // phrase find each other; a later entry for an equivalent key replaces the earlier one.
    MandarinPinyinDict(Phrases phrases, Singles singles);

    static Singles parseSingles(std::string_view data);
    static Phrases parsePhrases(std::string_view data);
    // Reads and parses the singles file, then the phrases file. File errors pass on unchanged.
    static MandarinPinyinDict load(const std::filesystem::path& singlesURL, const std::filesystem::path& phrasesURL);

    const Phrases& phrases() const { return phrases_; }
    const Singles& singles() const { return singles_; }
    // Characters of the longest phrase key; at least 1.
    int maxPhraseCharCount() const { return maxPhraseCharCount_; }

    // The readings of `phrase`, or nullptr when the dictionary has no such phrase.
    const std::vector<std::string>* phraseReadings(std::string_view phrase) const;
    // The readings of the character whose first scalar is `scalar`; nullptr when absent.
    const std::vector<std::string>* singleReadings(char32_t scalar) const;

private:
    Phrases phrases_;
    Singles singles_;
    int maxPhraseCharCount_ = 1;
};

}  // namespace sonalith
