/*
 * Spells one pinyin syllable in the Kokoro Mandarin phoneme alphabet. encode first rewrites a
 * zero-initial spelling such as "yue" to the final it stands for ("ve"). It then takes the first
 * matching initial from initials() and rewrites the rest into the spelling finalMap uses. Finally
 * it appends the initial's symbol, the final's symbol, the erhua symbol and the tone digit. Every
 * table is a function-local static built on first call and only read afterwards.
 */
#include "Sonalith/TTS/KokoroAne/G2P/Mandarin/MandarinBopomofoMap.hpp"

namespace sonalith::MandarinBopomofoMap {

namespace {

// Whole syllables written without an initial map to the final they stand for.
const std::unordered_map<std::string, std::string>& zeroInitialForms() {
    static const std::unordered_map<std::string, std::string> table{
        {"yi", "i"},     {"ya", "ia"},     {"ye", "ie"},     {"yao", "iao"},   {"you", "iou"},  {"yan", "ian"},
        {"yin", "in"},   {"yang", "iang"}, {"ying", "ing"},  {"yong", "iong"}, {"wu", "u"},     {"wa", "ua"},
        {"wo", "uo"},    {"wai", "uai"},   {"wei", "uei"},   {"wan", "uan"},   {"wen", "uen"},  {"wang", "uang"},
        {"weng", "ueng"}, {"yu", "v"},     {"yue", "ve"},    {"yuan", "van"},  {"yun", "vn"},
    };
    return table;
}

// A base that is not a zero-initial form comes back unchanged, e.g. "zhang" stays "zhang".
std::string normalizePinyinForLookup(std::string_view base) {
    const auto found = zeroInitialForms().find(std::string(base));
    return found == zeroInitialForms().end() ? std::string(base) : found->second;
}

// Pinyin writes the apical vowels as a plain "i". So "si" gives "ii", "shi" and "ri" give "iii",
// while "ji" or "li" keep "i".
std::string sibilantIFix(const std::string& initial, const std::string& final) {
    if (final != "i") return final;
    if (initial == "z" || initial == "c" || initial == "s") return "ii";
    if (initial == "zh" || initial == "ch" || initial == "sh" || initial == "r") return "iii";
    return final;
}

// After j, q and x a written "u" is the rounded vowel, so "ju" gives "v", "xuan" gives "van" and
// "jun" gives "vn". The shortened finals ui, un and iu are spelled out only after an initial:
// "gui" gives "uei", "dun" gives "uen", "liu" gives "iou".
std::string spelledFinal(const std::string& initial, std::string final) {
    final = sibilantIFix(initial, final);
    const bool isPalatal = initial == "j" || initial == "q" || initial == "x";
    if (isPalatal && !final.empty() && final.front() == 'u') final.front() = 'v';
    if (!initial.empty()) {
        if (final == "ui") return "uei";
        if (final == "un") return "uen";
        if (final == "iu") return "iou";
    }
    return final;
}

}  // namespace

const std::vector<std::string>& initials() {
    static const std::vector<std::string> list{"zh", "ch", "sh", "b", "p", "m", "f", "d", "t", "n", "l",
                                               "g",  "k",  "h",  "j", "q", "x", "r", "z", "c", "s"};
    return list;
}

const std::unordered_map<std::string, std::string>& initialMap() {
    static const std::unordered_map<std::string, std::string> table{
        {"b", "ㄅ"}, {"p", "ㄆ"}, {"m", "ㄇ"}, {"f", "ㄈ"}, {"d", "ㄉ"},  {"t", "ㄊ"},  {"n", "ㄋ"},
        {"l", "ㄌ"}, {"g", "ㄍ"}, {"k", "ㄎ"}, {"h", "ㄏ"}, {"j", "ㄐ"},  {"q", "ㄑ"},  {"x", "ㄒ"},
        {"r", "ㄖ"}, {"z", "ㄗ"}, {"c", "ㄘ"}, {"s", "ㄙ"}, {"zh", "ㄓ"}, {"ch", "ㄔ"}, {"sh", "ㄕ"},
    };
    return table;
}

const std::unordered_map<std::string, std::string>& finalMap() {
    static const std::unordered_map<std::string, std::string> table{
        {"a", "ㄚ"},    {"o", "ㄛ"},    {"e", "ㄜ"},    {"ie", "ㄝ"},   {"ai", "ㄞ"},   {"ei", "ㄟ"},
        {"ao", "ㄠ"},   {"ou", "ㄡ"},   {"an", "ㄢ"},   {"en", "ㄣ"},   {"ang", "ㄤ"},  {"eng", "ㄥ"},
        {"i", "ㄧ"},    {"u", "ㄨ"},    {"v", "ㄩ"},    {"ii", "ㄭ"},   {"iii", "十"},  {"ve", "月"},
        {"ia", "压"},   {"ian", "言"},  {"iang", "阳"}, {"iao", "要"},  {"in", "阴"},   {"ing", "应"},
        {"er", "ㄦ"},   {"iong", "用"}, {"iou", "又"},  {"ong", "中"},  {"ua", "穵"},   {"uai", "外"},
        {"uan", "万"},  {"uang", "王"}, {"uei", "为"},  {"uen", "文"},  {"ueng", "瓮"}, {"uo", "我"},
        {"van", "元"},  {"vn", "云"},
    };
    return table;
}

const std::unordered_set<std::string>& allowedPunctuation() {
    static const std::unordered_set<std::string> set{";", ":", ",", ".", "!", "?", "/", "\u2014", "\u2026",
                                                     "\"", "(", ")", "\u201C", "\u201D", " "};
    return set;
}

std::optional<std::string> encode(std::string_view syllable, int tone, bool erhua) {
    if (syllable.empty()) return std::nullopt;
    const std::string base = normalizePinyinForLookup(syllable);
    std::string initial;
    // initials() lists "zh", "ch" and "sh" first and the loop takes the first match, so "zhang"
    // splits as "zh" + "ang" rather than "z" + "hang".
    for (const std::string& candidate : initials()) {
        if (base.starts_with(candidate)) {
            initial = candidate;
            break;
        }
    }
    // A zero-initial syllable reaches here already as its final: "yue" became "ve", no initial
    // matches, and "ve" passes through unchanged.
    const std::string final = spelledFinal(initial, base.substr(initial.size()));
    std::string output;
    // at() cannot miss here, since every entry of initials() is a key of initialMap.
    if (!initial.empty()) output += initialMap().at(initial);
    if (!final.empty()) {
        const auto found = finalMap().find(final);
        // A final the table lacks makes the whole syllable fail rather than yield a partial
        // spelling.
        if (found == finalMap().end()) return std::nullopt;
        output += found->second;
    }
    // The erhua mark is the "er" final's symbol, placed after the final and before the tone.
    if (erhua) output += finalMap().at("er");
    // Tones outside 1 to 5 add no digit, so such a syllable is still spelled, only without a tone.
    if (tone >= 1 && tone <= 5) output += static_cast<char>('0' + tone);
    if (output.empty()) return std::nullopt;
    return output;
}

}  // namespace sonalith::MandarinBopomofoMap
