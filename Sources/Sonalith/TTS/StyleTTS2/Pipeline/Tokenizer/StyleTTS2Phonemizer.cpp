/*
 * Turns English text into a space-joined phoneme string for StyleTTS2, and from there into token
 * ids. `phonemize` trims and normalizes the text, splits it with `splitWords`, and takes each
 * word's first answer from a fixed chain. Punctuation passes through; `resolveWithLexicon` tries
 * letter-name overrides, the two tables, then letter spelling; `predict` asks the G2P model;
 * anything left is copied as written. The tables and the G2P pointer are set at construction and
 * only read afterwards.
 */
#include "Sonalith/TTS/StyleTTS2/Pipeline/Tokenizer/StyleTTS2Phonemizer.hpp"

#include "Sonalith/Shared/StringUtils.hpp"
#include "Sonalith/Shared/TextRules.hpp"
#include "Sonalith/Shared/TextUnicode.hpp"
#include "Sonalith/TTS/G2P/G2PModel.hpp"
#include "Sonalith/TTS/Shared/EnglishInitialisms.hpp"
#include "Sonalith/TTS/Shared/EnglishTextNormalizer.hpp"
#include "Sonalith/TTS/Shared/LexiconAssetCache.hpp"
#include "Sonalith/TTS/StyleTTS2/Pipeline/Tokenizer/StyleTTS2TextCleaner.hpp"
#include "Sonalith/TTS/StyleTTS2/StyleTTS2Error.hpp"

#include <algorithm>

namespace sonalith {

namespace {

// Compares whole grapheme clusters against the cleaner's punctuation set, which is split again on
// every call.
bool isPunctuation(const std::string& character) {
    for (const std::string& mark : graphemeClusters(StyleTTS2TextCleaner::punctuation)) {
        if (mark == character) return true;
    }
    return false;
}

// An empty word is never punctuation-only.
bool isPunctuationOnly(const std::string& word) {
    const std::vector<std::string> characters = graphemeClusters(word);
    return !characters.empty() && std::all_of(characters.begin(), characters.end(), isPunctuation);
}

// Counts bytes, so only 2 to 5 ASCII capitals pass: "NASA" does, "Nasa" and "ABCDEF" do not.
bool isShortCapitals(const std::string& word) {
    return word.size() >= 2 && word.size() <= 5 &&
           std::all_of(word.begin(), word.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

bool isWordCharacter(char32_t c) {
    return UnicodeProperty::isAlphabetic(c) || UnicodeProperty::hasNumericType(c) || c == U'\'' || c == U'-';
}

}  // namespace

// A null `g2p` falls back to the shared model, so `g2p_` is never null.
StyleTTS2Phonemizer::StyleTTS2Phonemizer(Table wordToPhonemes, Table caseSensitiveWordToPhonemes, G2PModel* g2p)
    : wordToPhonemes_(std::move(wordToPhonemes)),
      caseSensitiveWordToPhonemes_(std::move(caseSensitiveWordToPhonemes)),
      g2p_(g2p != nullptr ? g2p : &G2PModel::shared()) {}

std::vector<std::string> StyleTTS2Phonemizer::splitWords(std::string_view text) {
    std::vector<std::string> words;
    std::string current;
    const auto flush = [&] {
        if (!current.empty()) words.push_back(std::move(current));
        current.clear();
    };
    // Each cluster is classed by its first scalar, so a letter with combining marks stays whole;
    // one that does not decode counts as U+FFFD and becomes its own word. Example: "don't stop!"
    // gives "don't", "stop", "!".
    for (const std::string& character : graphemeClusters(text)) {
        const char32_t first = firstScalar(character).value_or(U'\uFFFD');
        if (TextRules::isWhiteSpace(first)) {
            flush();
        } else if (isWordCharacter(first)) {
            current += character;
        } else {
            flush();
            words.push_back(character);
        }
    }
    flush();
    return words;
}

std::string StyleTTS2Phonemizer::expandMisakiShorthand(std::string_view phonemes) {
    std::string expanded;
    // Works byte by byte: only the five ASCII capitals are replaced, and UTF-8 multibyte bytes
    // never match them, so IPA already present passes unchanged. Example: "hA" becomes "heɪ".
    for (const char c : phonemes) {
        switch (c) {
        case 'A': expanded += "e\u026a"; break;
        case 'O': expanded += "o\u028a"; break;
        case 'I': expanded += "a\u026a"; break;
        case 'Y': expanded += "\u0254\u026a"; break;
        case 'W': expanded += "a\u028a"; break;
        default: expanded += c;
        }
    }
    return expanded;
}

std::optional<std::vector<std::string>> StyleTTS2Phonemizer::lookupLexicon(const std::string& word) const {
    const auto find = [](const Table& table, const std::string& key) -> std::optional<std::vector<std::string>> {
        const auto found = table.find(canonicalKey(key));
        if (found == table.end()) return std::nullopt;
        return found->second;
    };
    // Order: the word as written in the case-sensitive table, then its lookup key in that table,
    // then the key in the general table; an empty key ends the search.
    if (auto exact = find(caseSensitiveWordToPhonemes_, word)) return exact;
    const std::string key = LexiconAssetCache::lookupKey(word);
    if (key.empty()) return std::nullopt;
    if (auto keyed = find(caseSensitiveWordToPhonemes_, key)) return keyed;
    return find(wordToPhonemes_, key);
}

std::optional<std::string> StyleTTS2Phonemizer::spellAsLetterNames(const std::string& word) const {
    std::vector<std::string> letters;
    for (const std::string& character : graphemeClusters(word)) {
        // Every cluster needs a non-empty case-sensitive entry; one gap fails the whole spelling.
        // Letters are joined by spaces, so "US" becomes U's name, a space, then S's.
        const auto found = caseSensitiveWordToPhonemes_.find(canonicalKey(character));
        if (found == caseSensitiveWordToPhonemes_.end() || found->second.empty()) return std::nullopt;
        letters.push_back(expandMisakiShorthand(StringUtils::joined(found->second, "")));
    }
    if (letters.empty()) return std::nullopt;
    return StringUtils::joined(letters, " ");
}

// Letter-name overrides, the lexicon, then letter names for short capitals.
std::optional<std::string> StyleTTS2Phonemizer::resolveWithLexicon(const std::string& word) const {
    // An override that cannot be spelled is logged and falls through to the ordinary lexicon
    // lookup.
    if (EnglishInitialisms::letterNameOverrides().contains(word)) {
        if (auto letters = spellAsLetterNames(word)) return letters;
        logger_.notice("Letter-name override '" + word + "' unspellable (missing per-letter lexicon " +
                       "entries); falling back to the bundled pronunciation");
    }
    // An entry with no tokens counts as a miss.
    if (auto tokens = lookupLexicon(word); tokens && !tokens->empty()) {
        return expandMisakiShorthand(StringUtils::joined(*tokens, ""));
    }
    // Short capitals are spelled only after the lexicon misses, so an all-caps word with its own
    // entry keeps that pronunciation.
    if (isShortCapitals(word)) return spellAsLetterNames(word);
    return std::nullopt;
}

std::optional<std::string> StyleTTS2Phonemizer::predict(const std::string& word) const {
    std::optional<std::vector<std::string>> phonemes;
    // Any std::exception from the model is logged and treated as no answer, so one bad word does
    // not abort the text.
    try {
        phonemes = g2p_->phonemize(word);
    } catch (const std::exception& error) {
        logger_.warning("G2P failed for '" + word + "': " + error.what() + "; passing graphemes");
        return std::nullopt;
    }
    if (!phonemes || phonemes->empty()) {
        logger_.notice("G2P returned nil for '" + word + "'; passing graphemes");
        return std::nullopt;
    }
    return expandMisakiShorthand(StringUtils::joined(*phonemes, ""));
}

std::string StyleTTS2Phonemizer::phonemize(std::string_view text) const {
    const std::string_view trimmed = TextRules::trimmedWhiteSpace(text);
    if (trimmed.empty()) return "";
    const std::vector<std::string> words = splitWords(EnglishTextNormalizer::normalize(trimmed));
    std::vector<std::string> output;
    int lexiconHits = 0, g2pResults = 0;
    bool isResolved = false;
    for (const std::string& word : words) {
        // An unresolved word is copied as written and leaves isResolved alone; one resolved word
        // or punctuation mark anywhere avoids the throw below.
        if (isPunctuationOnly(word)) {
            output.push_back(word);
            isResolved = true;
        } else if (auto phonemes = resolveWithLexicon(word)) {
            output.push_back(std::move(*phonemes));
            ++lexiconHits;
            isResolved = true;
        } else if (auto predicted = predict(word)) {
            output.push_back(std::move(*predicted));
            ++g2pResults;
            isResolved = true;
        } else {
            output.push_back(word);
        }
    }
    if (!wordToPhonemes_.empty()) {
        logger_.debug("Phonemized " + std::to_string(words.size()) + " tokens \u2014 lexicon hits: " +
                      std::to_string(lexiconHits) + ", G2P fallback: " + std::to_string(g2pResults));
    }
    if (!isResolved) {
        // The error quotes at most the first 40 grapheme clusters of the original, unnormalized
        // text.
        throw StyleTTS2Error::phonemizationFailed("no words resolved by lexicon or G2P (input='" +
                                                  std::string(graphemeClusterPrefix(text, 40)) + "')");
    }
    return StringUtils::joined(output, " ");
}

std::vector<int32_t> StyleTTS2Phonemizer::encode(std::string_view text) const {
    // The pad id comes first, then one id per symbol the cleaner knows.
    return StyleTTS2TextCleaner::encode(phonemize(text), true);
}

}  // namespace sonalith
