/*
 * Converts pinyin syllables between tone-mark spelling and tone-digit spelling. `normalize` walks
 * grapheme clusters, composes each into one scalar and replaces it through the `toneMarks` table.
 * `parseDigitForm` strips the trailing digit, normalizes the rest and accepts only Latin letters
 * and ü. `digitForm` joins a base and its tone. The only state is the constant table, built on
 * first use.
 */
#include "Sonalith/TTS/KokoroAne/G2P/Mandarin/MandarinPinyinNormalizer.hpp"

#include "Sonalith/Shared/TextRules.hpp"
#include "Sonalith/Shared/TextUnicode.hpp"

#include <unordered_map>

namespace sonalith::MandarinPinyinNormalizer {

namespace {

// `letter` replaces the marked character in the base.
struct ToneMark {
    char letter;
    int tone;  // 0: the character carries no tone
};

// Keyed by scalar: the table holds precomposed letters only, and `normalize` composes each
// character before it looks it up, so a decomposed "a" + U+0304 finds "ā" too.
const std::unordered_map<char32_t, ToneMark>& toneMarks() {
    // As a function-local static, the table is built once, on first call, and C++ makes that
    // initialization thread-safe.
    static const std::unordered_map<char32_t, ToneMark> table{
        {U'\u0101', {'a', 1}}, {U'\u00E1', {'a', 2}}, {U'\u01CE', {'a', 3}}, {U'\u00E0', {'a', 4}},
        {U'\u0113', {'e', 1}}, {U'\u00E9', {'e', 2}}, {U'\u011B', {'e', 3}}, {U'\u00E8', {'e', 4}},
        {U'\u012B', {'i', 1}}, {U'\u00ED', {'i', 2}}, {U'\u01D0', {'i', 3}}, {U'\u00EC', {'i', 4}},
        {U'\u014D', {'o', 1}}, {U'\u00F3', {'o', 2}}, {U'\u01D2', {'o', 3}}, {U'\u00F2', {'o', 4}},
        {U'\u016B', {'u', 1}}, {U'\u00FA', {'u', 2}}, {U'\u01D4', {'u', 3}}, {U'\u00F9', {'u', 4}},
        {U'\u01D6', {'v', 1}}, {U'\u01D8', {'v', 2}}, {U'\u01DA', {'v', 3}}, {U'\u01DC', {'v', 4}},
        {U'\u0144', {'n', 2}}, {U'\u0148', {'n', 3}}, {U'\u01F9', {'n', 4}}, {U'\u1E3F', {'m', 2}},
        {U'\u00FC', {'v', 0}},
    };
    return table;
}

// Any byte of 0x80 or more belongs to a multi-byte UTF-8 sequence.
bool isAscii(std::string_view text) {
    for (const char byte : text) {
        if (static_cast<unsigned char>(byte) >= 0x80) return false;
    }
    return true;
}

// The one-scalar composed form of a character, or none when it has several scalars.
std::optional<char32_t> composedScalar(std::string_view character) {
    // A letter with a combining mark that has no precomposed form stays two scalars after
    // composition and gets no table entry.
    const std::u32string scalars = unicodeScalars(canonicalKey(character));
    if (scalars.size() != 1) return std::nullopt;
    return scalars.front();
}

}  // namespace

Syllable normalize(std::string_view pinyin) {
    // The tone starts at 5, so a syllable without a mark reads as neutral.
    Syllable syllable{.base = "", .tone = 5, .erhua = false};
    // Pure ASCII cannot contain a tone mark, so it is returned unchanged, digits included:
    // "zhong1" gives base "zhong1", tone 5.
    if (isAscii(pinyin)) {
        syllable.base = pinyin;
        return syllable;
    }
    for (const std::string& character : graphemeClusters(pinyin)) {
        const std::optional<char32_t> scalar = composedScalar(character);
        const auto found = scalar ? toneMarks().find(*scalar) : toneMarks().end();
        // Clusters not in the table are copied as written, with their case kept.
        if (found == toneMarks().end()) {
            syllable.base += character;
            continue;
        }
        syllable.base += found->second.letter;
        // Each marked letter overwrites the tone, so the last one wins: "hǎó" gives tone 2. Tone-0
        // entries leave the tone alone.
        if (found->second.tone != 0) syllable.tone = found->second.tone;
    }
    return syllable;
}

std::optional<Syllable> parseDigitForm(std::string_view pinyin) {
    if (pinyin.empty()) return std::nullopt;
    const char last = pinyin.back();
    if (last < '1' || last > '5') return std::nullopt;
    const std::string_view digitless = pinyin.substr(0, pinyin.size() - 1);
    // A text that is only a digit, such as "5", has nothing left and is rejected.
    if (digitless.empty()) return std::nullopt;
    // Non-ASCII text is composed first, so u followed by U+0308 arrives as ü.
    const std::string rest = isAscii(digitless) ? std::string(digitless) : canonicalKey(digitless);
    std::string base;
    bool isValid = true;
    TextRules::forEachScalar(rest, [&](const TextRules::Scalar& scalar, size_t) {
        const char32_t value = scalar.value;
        if (value == U'\u00FC' || value == U'\u00DC') {
            base += 'v';
        } else if (value >= U'a' && value <= U'z') {
            base += static_cast<char>(value);
        } else if (value >= U'A' && value <= U'Z') {
            base += static_cast<char>(value - U'A' + U'a');
        } else {
            // Any other scalar, such as a marked vowel, a digit or a space, makes the whole text
            // invalid.
            isValid = false;
        }
    });
    if (!isValid) return std::nullopt;
    // `last` is '1' to '5', so the tone is 1 to 5.
    return Syllable{.base = std::move(base), .tone = last - '0', .erhua = false};
}

// No check is made; the tone is printed as it stands.
std::string digitForm(const Syllable& syllable) { return syllable.base + std::to_string(syllable.tone); }

}  // namespace sonalith::MandarinPinyinNormalizer
