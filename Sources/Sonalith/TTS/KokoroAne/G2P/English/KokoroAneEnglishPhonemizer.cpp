/*
 * Turns English text into a space-separated phoneme string. splitWords cuts grapheme clusters into
 * words and one-character tokens; phonemize keeps allowed punctuation by gluing it to the previous
 * group and sends each word through resolveWord. resolveWord tries the custom lexicon, the
 * letter-name overrides, the case-sensitive and general tables, letter spelling for short
 * all-capital words, and finally the caller's fallback. Every table is canonicalised at
 * construction and not changed afterwards, so each probe must go through canonicalKey before
 * lookup.
 */
#include "Sonalith/TTS/KokoroAne/G2P/English/KokoroAneEnglishPhonemizer.hpp"

#include "Sonalith/Shared/AppLogger.hpp"
#include "Sonalith/Shared/StringUtils.hpp"
#include "Sonalith/Shared/TextNormalization.hpp"
#include "Sonalith/Shared/TextRules.hpp"
#include "Sonalith/Shared/TextUnicode.hpp"
#include "Sonalith/TTS/KokoroAne/KokoroAneError.hpp"
#include "Sonalith/TTS/Shared/EnglishInitialisms.hpp"
#include "Sonalith/TTS/Shared/LexiconAssetCache.hpp"

#include <algorithm>

namespace sonalith {

namespace {

const AppLogger& logger() {
    static const AppLogger instance("KokoroAneEnglishPhonemizer");
    return instance;
}

// Only the first scalar of the cluster is tested, so a letter followed by combining marks still
// counts as a letter.
bool isLetterOrNumber(std::string_view character) {
    const std::optional<char32_t> scalar = firstScalar(character);
    return scalar && (UnicodeProperty::isLetter(*scalar) || UnicodeProperty::hasNumericType(*scalar));
}

bool isLetter(std::string_view character) {
    const std::optional<char32_t> scalar = firstScalar(character);
    return scalar && UnicodeProperty::isLetter(*scalar);
}

bool isWhite(std::string_view character) {
    const std::optional<char32_t> scalar = firstScalar(character);
    return scalar && TextRules::isWhiteSpace(*scalar);
}

// Duplicate keys after canonicalisation keep whichever entry the source map yields first, because
// emplace does not overwrite.
template <typename Map>
Map canonicalKeys(Map map) {
    Map keyed;
    for (auto& [key, value] : map) keyed.emplace(canonicalKey(key), std::move(value));
    return keyed;
}

// Whether the apostrophe at `index` opens one of the few words that start with one.
bool startsKnownLeadingApostropheWord(const std::vector<std::string>& characters, size_t index) {
    static const std::unordered_set<std::string> words{"'cause", "'em", "'til", "'tis", "'twas", "'twere"};
    // A letter must follow the apostrophe. The run gathers letters up to the first non-letter and
    // is lowercased, so "'Tis" matches but "'tisn" does not.
    if (index + 1 >= characters.size() || !isLetter(characters[index + 1])) return false;
    std::string run;
    for (size_t i = index + 1; i < characters.size() && isLetter(characters[i]); ++i) run += characters[i];
    return words.contains("'" + lowercased(run));
}

}  // namespace

KokoroAneEnglishPhonemizer::KokoroAneEnglishPhonemizer(Table wordToPhonemes, Table caseSensitiveWordToPhonemes,
                                                       Lexicon customLexicon,
                                                       std::unordered_set<std::string> allowedPunctuation)
    : wordToPhonemes_(canonicalKeys(std::move(wordToPhonemes))),
      caseSensitiveWordToPhonemes_(canonicalKeys(std::move(caseSensitiveWordToPhonemes))),
      customLexicon_(canonicalKeys(std::move(customLexicon))) {
    for (const auto& mark : allowedPunctuation) allowedPunctuation_.insert(canonicalKey(mark));
}

// Whitespace ends a word, and hyphens and alphanumerics join it. An apostrophe stays inside a word
// only between a word and an alphanumeric, or at the start of a listed word; otherwise it becomes
// its own token. Trace: "rock 'n' roll" gives ["rock", "'", "n", "'", "roll"], while "don't" stays
// one token.
std::vector<std::string> KokoroAneEnglishPhonemizer::splitWords(std::string_view text) {
    const std::vector<std::string> characters = graphemeClusters(text);
    std::vector<std::string> tokens;
    std::string word;
    const auto flush = [&] {
        if (!word.empty()) tokens.push_back(std::move(word));
        // The string was moved from, and its state is then unspecified, so it is cleared before
        // reuse.
        word.clear();
    };
    for (size_t i = 0; i < characters.size(); ++i) {
        const std::string& c = characters[i];
        if (isWhite(c)) {
            flush();
        } else if (c == "'") {
            const bool nextIsAlphanumeric = i + 1 < characters.size() && isLetterOrNumber(characters[i + 1]);
            if (!word.empty() && nextIsAlphanumeric) {
                word += c;
            } else if (word.empty() && startsKnownLeadingApostropheWord(characters, i)) {
                word = c;
            } else {
                flush();
                tokens.push_back(c);
            }
        } else if (c == "-" || isLetterOrNumber(c)) {
            word += c;
        } else {
            flush();
            tokens.push_back(c);
        }
    }
    flush();
    return tokens;
}

std::string KokoroAneEnglishPhonemizer::normalizeKey(std::string_view word) { return LexiconAssetCache::lookupKey(word); }

std::string KokoroAneEnglishPhonemizer::phonemize(std::string_view text, const Fallback& fallback) const {
    const std::string_view trimmed = TextRules::trimmedWhiteSpace(text);
    if (trimmed.empty()) throw KokoroAneError::inputProcessingFailed("(empty input)");
    std::vector<std::string> groups;
    for (const std::string& token : splitWords(trimmed)) {
        // Single-character non-alphanumeric tokens are punctuation: dropped unless allowed,
        // otherwise appended to the last group with no space. In "hi, there" the comma joins the
        // phonemes of "hi", and the space comes from the final join; punctuation before any word
        // starts a group of its own.
        if (graphemeClusterCount(token) == 1 && !isLetterOrNumber(token)) {
            if (!allowedPunctuation_.contains(canonicalKey(token))) continue;
            if (groups.empty()) {
                groups.push_back(token);
            } else {
                groups.back() += token;
            }
            continue;
        }
        if (std::optional<std::string> phonemes = resolveWord(token, fallback)) groups.push_back(std::move(*phonemes));
    }
    std::string result = StringUtils::joined(groups, " ");
    // Also reached when every token was disallowed punctuation or every word resolved to nothing.
    if (result.empty()) {
        throw KokoroAneError::inputProcessingFailed("produced no phonemes for input '" + std::string(trimmed) + "'");
    }
    return result;
}

std::optional<std::string> KokoroAneEnglishPhonemizer::resolveWord(const std::string& word, const Fallback& fallback) const {
    const std::string key = normalizeKey(word);
    // The custom lexicon is probed with the word as written first, then with its normalised key.
    for (const std::string* lookup : {&word, &key}) {
        const auto custom = customLexicon_.find(canonicalKey(*lookup));
        if (custom != customLexicon_.end()) return custom->second;
    }
    // The override applies only to the exact spelling. If the letter entries are missing, the word
    // falls through to the ordinary lexicon lookup.
    if (EnglishInitialisms::letterNameOverrides().contains(word)) {
        if (auto letters = spellAsLetterNames(word)) return letters;
        logger().warning("Letter-name override '" + word + "' unspellable (missing per-letter lexicon entries); " +
                         "falling back to the bundled pronunciation");
    }
    if (auto entry = lexiconEntry(word, key)) return entry;
    const size_t length = graphemeClusterCount(word);
    // The test runs byte by byte over ASCII A-Z, so any non-ASCII byte fails it. Because lexicon
    // entries come first, "NASA" is spelled only when no table holds it, and a single capital is
    // never spelled here.
    const bool allCapitals = !word.empty() && std::all_of(word.begin(), word.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
    if (length >= 2 && length <= 5 && allCapitals) {
        if (auto letters = spellAsLetterNames(word)) return letters;
    }
    // An empty key never reaches the fallback, and the word is dropped.
    if (key.empty()) return std::nullopt;
    std::optional<std::vector<std::string>> tokens;
    // A throwing fallback is logged and rethrown, so the whole phonemize call fails; an empty or
    // absent result drops only this word.
    try {
        tokens = fallback(key);
    } catch (const std::exception& error) {
        logger().warning("G2P failed on word '" + key + "': " + error.what());
        throw;
    }
    if (!tokens || tokens->empty()) {
        logger().warning("G2P returned nil for word '" + key + "' \u2014 skipping");
        return std::nullopt;
    }
    return StringUtils::joined(*tokens, "");
}

// The first entry among the case-sensitive table (as written, then by key) and the word
// table (by key); an entry without tokens is a miss that ends the search.
std::optional<std::string> KokoroAneEnglishPhonemizer::lexiconEntry(const std::string& word, const std::string& key) const {
    const std::pair<const Table*, const std::string*> lookups[] = {
        {&caseSensitiveWordToPhonemes_, &word}, {&caseSensitiveWordToPhonemes_, &key}, {&wordToPhonemes_, &key}};
    for (const auto& [table, lookup] : lookups) {
        // The probe is canonicalised because the table keys were canonicalised at construction.
        const auto found = table->find(canonicalKey(*lookup));
        if (found == table->end()) continue;
        if (found->second.empty()) return std::nullopt;
        return StringUtils::joined(found->second, "");
    }
    return std::nullopt;
}

// Each cluster is looked up in the case-sensitive table only, and the letter names are joined by
// spaces; "USA" needs entries for "U", "S" and "A". One missing or empty entry, or an empty word,
// gives nothing.
std::optional<std::string> KokoroAneEnglishPhonemizer::spellAsLetterNames(const std::string& word) const {
    std::vector<std::string> letters;
    for (const std::string& character : graphemeClusters(word)) {
        const auto found = caseSensitiveWordToPhonemes_.find(canonicalKey(character));
        if (found == caseSensitiveWordToPhonemes_.end() || found->second.empty()) return std::nullopt;
        letters.push_back(StringUtils::joined(found->second, ""));
    }
    if (letters.empty()) return std::nullopt;
    return StringUtils::joined(letters, " ");
}

}  // namespace sonalith
