#pragma once

#include "Sonalith/TTS/KokoroAne/G2P/Mandarin/MandarinPinyinNormalizer.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace sonalith {

// User words whose readings override the dictionary and the polyphone model: each word maps to
// pinyin syllables (which still take part in erhua and tone sandhi) and ready phoneme strings
// (passed through untouched). Every token is validated when the lexicon is built.
//
// Text format (UTF-8), one entry a line: the word, then its tokens, separated by whitespace.
// Blank lines and lines starting with "#" are skipped; a carriage return before a line feed
// belongs to the line end. A token is digit-form pinyin ("zi4", "lv4") or "@" and phoneme
// symbols of the Kokoro Mandarin vocabulary ("@ㄋㄧ3").
//
// Errors are KokoroAneError::inputProcessingFailed with the messages the operations name.
// Immutable; safe to share between threads.
class MandarinCustomLexicon {
public:
    struct Token {
        enum class Kind { syllable, bopomofo };
        Kind kind = Kind::syllable;
        MandarinPinyinNormalizer::Syllable syllable;  // syllable
        std::string bopomofo;                         // bopomofo: non-empty, allowed symbols only

        static Token ofSyllable(MandarinPinyinNormalizer::Syllable syllable);
        static Token ofBopomofo(std::string symbols);
        bool operator==(const Token&) const = default;
    };
    using Entries = std::unordered_map<std::string, std::vector<Token>>;

    struct Match {
        int length = 0;  // characters of the matched word
        std::vector<Token> tokens;
    };

    MandarinCustomLexicon() = default;
    // Stores the entries as they are; never fails.
    explicit MandarinCustomLexicon(Entries entries);
    // Validates and parses every token string.
    static MandarinCustomLexicon fromTokenStrings(const std::unordered_map<std::string, std::vector<std::string>>& entries);
    static MandarinCustomLexicon parse(std::string_view text);
    // A file error passes on unchanged; text that is not UTF-8 fails naming the path.
    static MandarinCustomLexicon load(const std::filesystem::path& file);
    static const MandarinCustomLexicon& empty();

    const Entries& entries() const { return entries_; }
    int maxKeyCharCount() const { return maxKeyCharCount_; }
    size_t count() const { return entries_.size(); }
    bool isEmpty() const { return entries_.empty(); }

    // The longest word that starts at character `from` of `chars`, matched exactly (no case
    // folding, no normalisation).
    std::optional<Match> longestMatch(const std::vector<std::string>& chars, int from) const;

    // This lexicon's entries with `other`'s added; `other` wins for a word in both.
    MandarinCustomLexicon merged(const MandarinCustomLexicon& other) const;

    bool operator==(const MandarinCustomLexicon&) const = default;

private:
    Entries entries_;
    int maxKeyCharCount_ = 0;
};

}  // namespace sonalith
