/*
 * Turns one zhuyin label into a pinyin Syllable. parse decodes the UTF-8 into scalars, and
 * splitTone strips and reads the tone mark. The first letter is then looked up among the initials,
 * and a trailing ㄦ is split off as erhua. pinyinBase spells what remains from the initial and the
 * rime table, and a failure at any step gives none.
 */
#include "Sonalith/TTS/KokoroAne/G2P/Mandarin/MandarinZhuyinSyllable.hpp"

#include "Sonalith/Shared/TextRules.hpp"

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace sonalith::MandarinZhuyinSyllable {

namespace {

using Syllable = MandarinPinyinNormalizer::Syllable;

// The 21 initials; the function-local static table is built once, on first use.
const std::unordered_map<char32_t, std::string>& initialLetters() {
    static const std::unordered_map<char32_t, std::string> table{
        {U'ㄅ', "b"}, {U'ㄆ', "p"}, {U'ㄇ', "m"}, {U'ㄈ', "f"}, {U'ㄉ', "d"},  {U'ㄊ', "t"},  {U'ㄋ', "n"},
        {U'ㄌ', "l"}, {U'ㄍ', "g"}, {U'ㄎ', "k"}, {U'ㄏ', "h"}, {U'ㄐ', "j"},  {U'ㄑ', "q"},  {U'ㄒ', "x"},
        {U'ㄓ', "zh"}, {U'ㄔ', "ch"}, {U'ㄕ', "sh"}, {U'ㄖ', "r"}, {U'ㄗ', "z"}, {U'ㄘ', "c"}, {U'ㄙ', "s"},
    };
    return table;
}

// Medial and final letters -> the pinyin final after an initial, and the whole syllable without
// one (standard pinyin spelling; "v" stands for ü).
struct Rime {
    // Empty only for ㄦ, which marks a rime that cannot follow an initial; pinyinBase returns none
    // for that pairing.
    std::string afterInitial;
    std::string alone;
};

const std::unordered_map<std::u32string, Rime>& rimes() {
    static const std::unordered_map<std::u32string, Rime> table{
        {U"ㄚ", {"a", "a"}},       {U"ㄛ", {"o", "o"}},         {U"ㄜ", {"e", "e"}},       {U"ㄞ", {"ai", "ai"}},
        {U"ㄟ", {"ei", "ei"}},     {U"ㄠ", {"ao", "ao"}},       {U"ㄡ", {"ou", "ou"}},     {U"ㄢ", {"an", "an"}},
        {U"ㄣ", {"en", "en"}},     {U"ㄤ", {"ang", "ang"}},     {U"ㄥ", {"eng", "eng"}},   {U"ㄦ", {"", "er"}},
        {U"ㄧ", {"i", "yi"}},      {U"ㄧㄚ", {"ia", "ya"}},     {U"ㄧㄝ", {"ie", "ye"}},   {U"ㄧㄠ", {"iao", "yao"}},
        {U"ㄧㄡ", {"iu", "you"}},  {U"ㄧㄢ", {"ian", "yan"}},   {U"ㄧㄣ", {"in", "yin"}},  {U"ㄧㄤ", {"iang", "yang"}},
        {U"ㄧㄥ", {"ing", "ying"}}, {U"ㄨ", {"u", "wu"}},       {U"ㄨㄚ", {"ua", "wa"}},   {U"ㄨㄛ", {"uo", "wo"}},
        {U"ㄨㄞ", {"uai", "wai"}}, {U"ㄨㄟ", {"ui", "wei"}},    {U"ㄨㄢ", {"uan", "wan"}}, {U"ㄨㄣ", {"un", "wen"}},
        {U"ㄨㄤ", {"uang", "wang"}}, {U"ㄨㄥ", {"ong", "weng"}}, {U"ㄩ", {"v", "yu"}},     {U"ㄩㄝ", {"ve", "yue"}},
        {U"ㄩㄢ", {"van", "yuan"}}, {U"ㄩㄣ", {"vn", "yun"}},   {U"ㄩㄥ", {"iong", "yong"}},
    };
    return table;
}

// The tone of a label and its letters without the mark; none when a mark sits elsewhere.
std::optional<std::pair<int, std::u32string>> splitTone(std::u32string letters) {
    static const std::unordered_map<char32_t, int> marks{{U'\u02CA', 2}, {U'\u02C7', 3}, {U'\u02CB', 4}, {U'\u02D9', 5}};
    int tone = 1;
    // A leading ˙ is tested first, so "˙ㄇㄚ" gives tone 5 and "ㄇㄚ"; otherwise only the last letter
    // may be a mark.
    if (!letters.empty() && letters.front() == U'\u02D9') {
        tone = 5;
        letters.erase(0, 1);
    } else if (!letters.empty() && marks.contains(letters.back())) {
        tone = marks.at(letters.back());
        letters.pop_back();
    }
    // Any mark left after that makes the label invalid: "ㄇㄚˊˊ" loses one ˊ and then fails here.
    for (const char32_t letter : letters) {
        if (marks.contains(letter)) return std::nullopt;
    }
    return std::pair{tone, std::move(letters)};
}

// The pinyin of an initial and its rime letters; none when they do not make a syllable.
std::optional<std::string> pinyinBase(const std::string& initial, const std::u32string& rimeLetters) {
    // With no rime letters, only the sibilant initials stand alone, spelled with i: "ㄓ" gives zhi,
    // while a lone "ㄅ" gives none.
    if (rimeLetters.empty()) {
        const bool isSibilant = initial == "zh" || initial == "ch" || initial == "sh" || initial == "r" ||
                                initial == "z" || initial == "c" || initial == "s";
        return isSibilant ? std::optional(initial + "i") : std::nullopt;
    }
    const auto rime = rimes().find(rimeLetters);
    if (rime == rimes().end()) return std::nullopt;
    // Without an initial the standalone spelling is used: ㄧ gives yi and ㄨㄥ gives weng.
    if (initial.empty()) return rime->second.alone;
    if (rime->second.afterInitial.empty()) return std::nullopt;
    // Example: ㄐ with ㄩㄢ gives j and van, then juan; after l, ㄌㄩ stays lv.
    std::string final = rime->second.afterInitial;
    // Pinyin writes ü as u after j, q and x, where no u can stand.
    if ((initial == "j" || initial == "q" || initial == "x") && final.front() == 'v') final.front() = 'u';
    return initial + final;
}

}  // namespace

std::optional<Syllable> parse(std::string_view label) {
    if (!TextRules::isValidUtf8(label)) return std::nullopt;
    std::u32string letters;
    TextRules::forEachScalar(label, [&](const TextRules::Scalar& scalar, size_t) { letters += scalar.value; });
    std::optional<std::pair<int, std::u32string>> toned = splitTone(std::move(letters));
    if (!toned || toned->second.empty()) return std::nullopt;
    std::u32string& rest = toned->second;
    std::string initial;
    if (const auto found = initialLetters().find(rest.front()); found != initialLetters().end()) {
        initial = found->second;
        rest.erase(0, 1);
    }
    // ㄦ counts as erhua only when something of the syllable would remain. After an initial one
    // letter is enough ("ㄓㄦ" gives zhi with erhua); without an initial it needs two letters, so a
    // bare "ㄦ" stays the rime er.
    const bool isErhua = rest.size() >= (initial.empty() ? 2u : 1u) && rest.back() == U'ㄦ';
    if (isErhua) rest.pop_back();
    const std::optional<std::string> base = pinyinBase(initial, rest);
    if (!base) return std::nullopt;
    return Syllable{*base, toned->first, isErhua};
}

}  // namespace sonalith::MandarinZhuyinSyllable
