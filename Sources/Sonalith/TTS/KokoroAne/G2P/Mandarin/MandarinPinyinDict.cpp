/*
 * Parses the two binary pinyin files into hash maps, one keyed by code point and one by normalized
 * phrase text, and answers lookups against them. `parseSingles` and `parsePhrases` walk records
 * from offset 0 to the end of the data, check each length before reading it, and share `readTexts`
 * for the reading lists. `load` reads and parses the singles file, then the phrases file, and
 * hands both maps to the constructor, which normalizes phrase keys again and records the character
 * count of the longest key. Lookups return pointers into the maps, which stay valid as long as the
 * dictionary does.
 */
#include "Sonalith/TTS/KokoroAne/G2P/Mandarin/MandarinPinyinDict.hpp"

#include "Sonalith/Shared/FileText.hpp"
#include "Sonalith/Shared/TextRules.hpp"
#include "Sonalith/Shared/TextUnicode.hpp"

#include <algorithm>

namespace sonalith {

namespace {

// The unsigned cast makes bytes of 0x80 and above widen to 128..255 rather than to negative
// values.
uint8_t byteAt(std::string_view data, size_t offset) { return static_cast<uint8_t>(data[offset]); }

// Reads `count` length-prefixed UTF-8 texts from `position`, advancing it past them.
// `label` names the record kind in the error ("singles", "phrases").
std::vector<std::string> readTexts(std::string_view data, size_t& position, size_t count, const std::string& label) {
    std::vector<std::string> texts;
    texts.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        // After the previous text, `position` may equal the data size, so the length byte itself
        // must be checked first.
        if (position >= data.size()) throw MandarinPinyinDict::LoadError::truncated(label + " pinyin");
        const size_t length = byteAt(data, position);
        // Written as a subtraction so that `position + 1 + length` is never formed; the check
        // above guarantees `position < size`. With size 10, position 7 and length 3, 10 - 7 - 1 =
        // 2 < 3, so the text is truncated.
        if (data.size() - position - 1 < length) throw MandarinPinyinDict::LoadError::truncated(label + " pinyin payload");
        const std::string_view text = data.substr(position + 1, length);
        // Invalid UTF-8 is reported with the `truncated` kind, under a label ending in "utf8".
        if (!TextRules::isValidUtf8(text)) throw MandarinPinyinDict::LoadError::truncated(label + " pinyin utf8");
        texts.emplace_back(text);
        position += 1 + length;
    }
    return texts;
}

}  // namespace

MandarinPinyinDict::LoadError::LoadError(Kind kind, std::string label, const std::string& message)
    : SonalithError(message), kind(kind), label(std::move(label)) {}

MandarinPinyinDict::LoadError MandarinPinyinDict::LoadError::truncated(std::string label) {
    const std::string message = "Mandarin G2P dict " + label + " is truncated";
    return LoadError(Kind::truncated, std::move(label), message);
}

// `maxPhraseCharCount_` starts at 1, so an empty phrase map (or only one-character keys) still
// yields 1; keys are counted in grapheme clusters after normalization.
MandarinPinyinDict::MandarinPinyinDict(Phrases phrases, Singles singles) : singles_(std::move(singles)) {
    phrases_.reserve(phrases.size());
    for (auto& [phrase, readings] : phrases) {
        std::string key = canonicalKey(phrase);
        maxPhraseCharCount_ = std::max(maxPhraseCharCount_, static_cast<int>(graphemeClusterCount(key)));
        phrases_.insert_or_assign(std::move(key), std::move(readings));
    }
}

MandarinPinyinDict::Singles MandarinPinyinDict::parseSingles(std::string_view data) {
    Singles singles;
    size_t position = 0;
    while (position < data.size()) {
        // A record header is 5 bytes, a 4-byte code point and a count byte. Fewer than 5 bytes
        // left is a truncation.
        if (data.size() - position < 5) throw LoadError::truncated("singles");
        const uint32_t codePoint = static_cast<uint32_t>(byteAt(data, position)) |
                                   static_cast<uint32_t>(byteAt(data, position + 1)) << 8 |
                                   static_cast<uint32_t>(byteAt(data, position + 2)) << 16 |
                                   static_cast<uint32_t>(byteAt(data, position + 3)) << 24;
        // A count of 0 gives an empty reading list.
        const size_t count = byteAt(data, position + 4);
        position += 5;
        // A later record for the same code point replaces the earlier one.
        singles.insert_or_assign(codePoint, readTexts(data, position, count, "singles"));
    }
    return singles;
}

MandarinPinyinDict::Phrases MandarinPinyinDict::parsePhrases(std::string_view data) {
    Phrases phrases;
    size_t position = 0;
    while (position < data.size()) {
        // The smallest phrase record is 3 bytes: the two length bytes, an empty phrase and the
        // count byte.
        if (data.size() - position < 3) throw LoadError::truncated("phrases");
        const size_t length = static_cast<size_t>(byteAt(data, position)) | static_cast<size_t>(byteAt(data, position + 1)) << 8;
        // The phrase must be followed by its count byte. With 3 bytes left and length 1, 3 - 2 = 1
        // < 2, so the record is truncated.
        if (data.size() - position - 2 < length + 1) throw LoadError::truncated("phrases payload");
        const std::string_view phrase = data.substr(position + 2, length);
        if (!TextRules::isValidUtf8(phrase)) throw LoadError::truncated("phrases utf8");
        const size_t count = byteAt(data, position + 2 + length);
        position += 3 + length;
        // Keys are normalized here; an equivalent later phrase replaces the earlier one.
        phrases.insert_or_assign(canonicalKey(phrase), readTexts(data, position, count, "phrases"));
    }
    return phrases;
}

MandarinPinyinDict MandarinPinyinDict::load(const std::filesystem::path& singlesURL,
                                            const std::filesystem::path& phrasesURL) {
    // The phrases file is read only after the singles parse succeeds, so a defective singles file
    // throws before the phrases file is opened.
    Singles singles = parseSingles(readFileText(singlesURL));
    Phrases phrases = parsePhrases(readFileText(phrasesURL));
    return MandarinPinyinDict(std::move(phrases), std::move(singles));
}

const std::vector<std::string>* MandarinPinyinDict::phraseReadings(std::string_view phrase) const {
    // The query is normalized the same way the stored keys are, so equivalent spellings match.
    const auto found = phrases_.find(canonicalKey(phrase));
    return found == phrases_.end() ? nullptr : &found->second;
}

const std::vector<std::string>* MandarinPinyinDict::singleReadings(char32_t scalar) const {
    // This is an exact code-point match; no normalization is applied.
    const auto found = singles_.find(static_cast<uint32_t>(scalar));
    return found == singles_.end() ? nullptr : &found->second;
}

}  // namespace sonalith
