#include "Sonalith/TTS/KokoroAne/G2P/Mandarin/MandarinNumberNormalizer.hpp"

#include "Sonalith/Shared/TextRules.hpp"
#include "Sonalith/Shared/TextUnicode.hpp"
#include "Sonalith/Shared/UnicodeRegex.hpp"

#include <unicode/uchar.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace sonalith::MandarinNumberNormalizer {

namespace {

constexpr std::array<std::string_view, 10> kDigits{"零", "一", "二", "三", "四", "五", "六", "七", "八", "九"};
constexpr std::array<std::string_view, 4> kGroupUnits{"", "万", "亿", "兆"};

using Captures = std::vector<std::string>;
using Transform = std::function<std::string(const Captures&)>;

struct Rule {
    std::unique_ptr<UnicodeRegex> regex;
    Transform transform;
};

// An integer, whose thousands may be grouped by commas (three digits a group, not followed by
// a fourth), or a plain run of digits.
constexpr std::string_view kInteger = R"((?:\d{1,3}(?:,\d{3}(?!\d))+|\d+))";

// kInteger for the rules that need something after it ("%", ".5"); the fraction rule's first
// number takes the first guard below as well. Searched for from every start, a run of digits or
// of comma groups would be walked to its end from each start inside it and fail there every
// time, which grows with the square of the run. Each guard skips only starts that cannot match
// because an earlier start, which the search tried and which failed, reached every end they
// reach (no match of these rules ends inside a run of digits, so that start was tried):
// - digits alone are read from the first digit of a run;
// - before a first comma, 1 to 3 digits from the first digit of a run, else exactly 3 (a start
//   nearer the comma reaches the same comma as the start before it);
// - not from a group of exactly 3 digits that follows ",ddd," (the group before it was tried).
constexpr std::string_view kIntegerBeforeMore =
    R"((?:(?:(?<!\d)(?!(?<=,\d{3},)\d{3}(?!\d))\d{1,3}|(?<=\d)\d{3})(?:,\d{3}(?!\d))+|(?<!\d)\d+))";

std::string withoutGroupCommas(std::string_view text) {
    std::string plain;
    for (const char byte : text) {
        if (byte != ',') plain += byte;
    }
    return plain;
}

std::string intToHanzi(std::string_view text) {
    const std::string plain = withoutGroupCommas(text);
    const std::optional<int64_t> value = TextRules::parseSignedDecimal(plain);
    return value ? cardinal(*value) : plain;
}

std::string fourDigitChunk(int n, bool isHighest) {
    if (n == 0) return "";
    const int q = n / 1000, h = n / 100 % 10, t = n / 10 % 10, o = n % 10;
    std::string text;
    if (n >= 1000) (text += kDigits[static_cast<size_t>(q)]) += "千";
    if (h >= 1) (text += kDigits[static_cast<size_t>(h)]) += "百";
    if (t >= 1) {
        if (n >= 1000 && h == 0) text += "零";
        if (n < 100 && t == 1 && isHighest) text += "十";
        else (text += kDigits[static_cast<size_t>(t)]) += "十";
    }
    if (o >= 1) {
        if (t == 0 && n >= 100) text += "零";
        text += kDigits[static_cast<size_t>(o)];
    }
    return text;
}

std::string magnitudeReading(uint64_t magnitude) {
    std::array<int, 5> groups{};
    size_t count = 0;
    for (uint64_t rest = magnitude; rest > 0 && count < groups.size(); rest /= 10000) {
        groups[count++] = static_cast<int>(rest % 10000);
    }
    if (magnitude >= 10000000000000000ULL) return digitString(std::to_string(magnitude));
    std::string text;
    bool hasWritten = false;
    for (size_t position = count; position-- > 0;) {
        const int group = groups[position];
        if (group == 0) continue;
        if (hasWritten && group < 1000) text += "零";
        text += fourDigitChunk(group, !hasWritten);
        text += kGroupUnits[position];
        hasWritten = true;
    }
    return text;
}

std::string applyRule(const Rule& rule, const std::string& text) {
    const std::vector<UnicodeRegex::Match> matches = rule.regex->findAll(text);
    if (matches.empty()) return text;
    std::string result;
    size_t copiedUpTo = 0;
    for (const UnicodeRegex::Match& match : matches) {
        const UnicodeRegex::Group& whole = match.groups.front();
        result.append(text, copiedUpTo, whole.byteBegin - copiedUpTo);
        Captures captures;
        for (const UnicodeRegex::Group& group : match.groups) captures.push_back(group.text);
        result += rule.transform(captures);
        copiedUpTo = whole.byteEnd;
    }
    result.append(text, copiedUpTo);
    return result;
}

std::unique_ptr<UnicodeRegex> compiled(const std::string& pattern) {
    try {
        return std::make_unique<UnicodeRegex>(pattern);
    } catch (const std::exception&) {
        std::fprintf(stderr, "MandarinNumberNormalizer: invalid regex %s\n", pattern.c_str());
        std::abort();
    }
}

std::vector<Rule> makePipeline() {
    const std::string amount = std::string(kInteger) + R"((?:\.\d+)?)";
    const std::string amountBeforeMore = std::string(kIntegerBeforeMore) + R"((?:\.\d+)?)";
    const auto date = [](const Captures& g) {
        return digitString(g[1]) + "年" + intToHanzi(g[2]) + "月" + intToHanzi(g[3]) + "日";
    };
    const auto currency = [](std::string unit) {
        return [unit](const Captures& g) { return decimal(g[1]) + unit; };
    };
    std::vector<std::pair<std::string, Transform>> rules{
        {R"((\d{4})年(\d{1,2})月(\d{1,2})[日号])", date},
        {R"((\d{4})年(\d{1,2})月)", [](const Captures& g) { return digitString(g[1]) + "年" + intToHanzi(g[2]) + "月"; }},
        {R"((\d{4})[-/](\d{1,2})[-/](\d{1,2})\b)", date},
        {R"((\d{4})年)", [](const Captures& g) { return digitString(g[1]) + "年"; }},
        {R"((\d{1,2}):(\d{2}):(\d{2}))",
         [](const Captures& g) { return intToHanzi(g[1]) + "点" + intToHanzi(g[2]) + "分" + intToHanzi(g[3]) + "秒"; }},
        {R"((\d{1,2}):(\d{2}))", [](const Captures& g) { return intToHanzi(g[1]) + "点" + intToHanzi(g[2]) + "分"; }},
        {"[¥￥](" + amount + ")", currency("元")},
        {R"(\$()" + amount + ")", currency("美元")},
        {"€(" + amount + ")", currency("欧元")},
        {"£(" + amount + ")", currency("英镑")},
        {"(" + amountBeforeMore + ")%", [](const Captures& g) { return "百分之" + decimal(g[1]); }},
        {R"((?<!\d)(\d+)/(\d+))", [](const Captures& g) { return intToHanzi(g[2]) + "分之" + intToHanzi(g[1]); }},
        {std::string(kIntegerBeforeMore) + R"(\.\d+)", [](const Captures& g) { return decimal(g[0]); }},
        {std::string(kInteger), [](const Captures& g) { return intToHanzi(g[0]); }},
    };
    std::vector<Rule> pipeline;
    for (auto& [pattern, transform] : rules) pipeline.push_back({compiled(pattern), std::move(transform)});
    return pipeline;
}

const std::vector<Rule>& pipeline() {
    static const std::vector<Rule> rules = makePipeline();
    return rules;
}

}  // namespace

std::string normalize(std::string_view text) {
    std::string result(text);
    for (const Rule& rule : pipeline()) result = applyRule(rule, result);
    return result;
}

std::string cardinal(int64_t value) {
    if (value == 0) return "零";
    // The magnitude in unsigned arithmetic, so the most negative value reads like any other.
    if (value < 0) return "负" + magnitudeReading(0 - static_cast<uint64_t>(value));
    return magnitudeReading(static_cast<uint64_t>(value));
}

std::string decimal(std::string_view text) {
    const std::string plain = withoutGroupCommas(text);
    const size_t dot = plain.find('.');
    const auto integerReading = [](const std::string& digits) {
        const std::optional<int64_t> value = TextRules::parseSignedDecimal(digits);
        return value ? cardinal(*value) : digitString(digits);
    };
    if (dot == std::string::npos) return integerReading(plain);
    std::string fraction = plain.substr(dot + 1);
    while (fraction.size() >= 2 && fraction.back() == '0') fraction.pop_back();
    const std::string whole = integerReading(plain.substr(0, dot));
    if (fraction.empty() || fraction == "0") return whole;
    return whole + "点" + digitString(fraction);
}

std::string digitString(std::string_view text) {
    std::string result;
    for (const std::string& character : graphemeClusters(text)) {
        if (character == "-") {
            result += "负";
            continue;
        }
        if (character == ".") {
            result += "点";
            continue;
        }
        const std::u32string scalars = unicodeScalars(character);
        if (scalars.size() != 1) continue;
        const double value = u_getNumericValue(static_cast<UChar32>(scalars.front()));
        const bool isDigit = value >= 0 && value <= 9 && value == static_cast<double>(static_cast<int>(value));
        if (isDigit) result += kDigits[static_cast<size_t>(value)];
    }
    return result;
}

}  // namespace sonalith::MandarinNumberNormalizer
