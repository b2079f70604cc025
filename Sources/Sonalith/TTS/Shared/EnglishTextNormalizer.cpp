/*
 * Rewrites the numbers in English text as words in five regex passes, run in a fixed order over
 * the whole string: clock times with a.m. or p.m., decimals, suffixed ordinals, digit runs with
 * leading zeros, then plain integers. apply replaces each pass's matches with words from
 * SayAsInterpreter, and a transform that gives none leaves its match as written. Hyphens in
 * spelled numbers become spaces. The guards keep the passes off digits joined to points, commas or
 * colons, so "10:30" without a meridiem or "1.2.3" stays as written.
 */
#include "Sonalith/Shared/TextRules.hpp"
#include "Sonalith/TTS/Shared/EnglishTextNormalizer.hpp"

#include <algorithm>
#include <functional>
#include <optional>
#include <vector>

#include "Sonalith/Shared/StringUtils.hpp"
#include "Sonalith/Shared/TextNormalization.hpp"
#include "Sonalith/Shared/TextUnicode.hpp"
#include "Sonalith/Shared/UnicodeRegex.hpp"
#include "Sonalith/TTS/SSML/SayAsInterpreter.hpp"

namespace sonalith {
namespace {

using Groups = std::vector<std::string>;
using Transform = std::function<std::optional<std::string>(const Groups&)>;

// Every rule refuses a match right after an ASCII letter or digit, ".", "," or ":".
constexpr const char* numberGuard = "(?<![A-Za-z0-9.,:])";
// Numbers must not run on into a word or into a dotted, comma or colon sequence.
constexpr const char* numberEnd = "(?![A-Za-z0-9])(?![.,:][0-9])";

const UnicodeRegex& meridiemTimeRegex() {
    static const UnicodeRegex regex(std::string(numberGuard) +
                                    "(1[0-2]|[1-9]):([0-5][0-9])\\s*([AaPp])(?:\\.[Mm]\\.?|[Mm])(?![A-Za-z])");
    return regex;
}

const UnicodeRegex& decimalRegex() {
    static const UnicodeRegex regex(std::string(numberGuard) + "([0-9]+)\\.([0-9]+)" + numberEnd);
    return regex;
}

const UnicodeRegex& ordinalRegex() {
    static const UnicodeRegex regex(std::string(numberGuard) + "([0-9]+)(st|nd|rd|th)(?![A-Za-z])");
    return regex;
}

const UnicodeRegex& leadingZeroRegex() {
    static const UnicodeRegex regex(std::string(numberGuard) + "(0[0-9]+)" + numberEnd);
    return regex;
}

const UnicodeRegex& cardinalRegex() {
    static const UnicodeRegex regex(std::string(numberGuard) + "([0-9]+)" + numberEnd);
    return regex;
}

// Any character Unicode gives a numeric value: other scripts' digits and vulgar fractions too.
bool containsDigit(std::string_view text) {
    // Any scalar with a Unicode numeric type counts, so a spell-out that fell back to digits is
    // caught.
    const std::u32string scalars = unicodeScalars(text);
    return std::any_of(scalars.begin(), scalars.end(), UnicodeProperty::hasNumericType);
}

std::string hyphensAsSpaces(std::string words) {
    std::replace(words.begin(), words.end(), '-', ' ');
    return words;
}

std::optional<std::string> unlessDigits(std::string words) {
    // Digits in the words mean the number was not spelled, as with 10^18 and more; none keeps the
    // match as written.
    if (containsDigit(words)) return std::nullopt;
    return words;
}

// A "-" right before the match, itself at the start or after white space or an opening bracket,
// is a minus sign: "-5" and "(-5)", not "5-6" or "a-5".
bool hasMinusSign(std::string_view text, size_t matchBegin) {
    if (matchBegin == 0 || text[matchBegin - 1] != '-') return false;
    const std::optional<char32_t> before = scalarBefore(text, matchBegin - 1);
    return !before || TextRules::isWhiteSpace(*before) || UnicodeProperty::isOpenPunctuation(*before);
}

enum class Sign { ignored, read };

// Matches are replaced from the last to the first, so earlier byte ranges stay valid.
std::string apply(const UnicodeRegex& regex, const std::string& text, const Transform& transform,
                  Sign sign = Sign::ignored) {
    const std::vector<UnicodeRegex::Match> matches = regex.findAll(text);
    if (matches.empty()) return text;
    std::string result = text;
    // Offsets come from the unchanged input; working from the last match back means each
    // replacement only shifts text after the ranges still to come.
    for (auto match = matches.rbegin(); match != matches.rend(); ++match) {
        Groups groups;
        for (const UnicodeRegex::Group& group : match->groups) groups.push_back(group.text);
        std::optional<std::string> words = transform(groups);
        if (!words) continue;
        size_t begin = match->groups[0].byteBegin;
        // The minus is one byte, so stepping begin back by one takes it into the replaced range:
        // "(-5)" becomes "(minus five)".
        if (sign == Sign::read && hasMinusSign(text, begin)) {
            --begin;
            words = "minus " + *words;
        }
        result.replace(begin, match->groups[0].byteEnd - begin, *words);
    }
    return result;
}

std::string interpret(std::string_view content, std::string_view interpretAs) {
    return SayAsInterpreter::interpret(content, interpretAs);
}

std::optional<std::string> spellMeridiemTime(const Groups& groups) {
    const std::string words = hyphensAsSpaces(interpret(groups[1] + ":" + groups[2], "time"));
    if (containsDigit(words)) return std::nullopt;
    return words + (lowercased(groups[3]) == "p" ? " p m" : " a m");
}

std::optional<std::string> spellDecimal(const Groups& groups) {
    // "3.14" becomes "three point one four"; the fraction is read digit by digit.
    const std::string integerWords = hyphensAsSpaces(interpret(groups[1], "cardinal"));
    const std::string fractionWords = interpret(groups[2], "digits");
    if (containsDigit(integerWords) || containsDigit(fractionWords)) return std::nullopt;
    return integerWords + " point " + fractionWords;
}

std::optional<std::string> spellOrdinal(const Groups& groups) {
    const std::optional<int64_t> number = StringUtils::parseInt64(groups[1]);
    if (groups[1].empty() || !number) return std::nullopt;
    const uint64_t magnitude = *number < 0 ? 0 - static_cast<uint64_t>(*number) : static_cast<uint64_t>(*number);
    const char* suffix = "th";
    // The written suffix must fit the number: 11 to 13 in the last two digits take "th", otherwise
    // a last digit of 1, 2 or 3 takes "st", "nd" or "rd". So "21st" and "112th" are read, while
    // "21th" stays as written.
    if (magnitude % 100 < 11 || magnitude % 100 > 13) {
        if (magnitude % 10 == 1) suffix = "st";
        if (magnitude % 10 == 2) suffix = "nd";
        if (magnitude % 10 == 3) suffix = "rd";
    }
    if (lowercased(groups[2]) != suffix) return std::nullopt;
    return unlessDigits(hyphensAsSpaces(interpret(groups[1], "ordinal")));
}

// Each digit is said: "007" becomes "zero zero seven", where the cardinal pass would give "seven".
std::optional<std::string> spellLeadingZero(const Groups& groups) { return unlessDigits(interpret(groups[1], "digits")); }

std::optional<std::string> spellCardinal(const Groups& groups) {
    return unlessDigits(hyphensAsSpaces(interpret(groups[1], "cardinal")));
}

}  // namespace

std::string EnglishTextNormalizer::normalize(std::string_view text) {
    std::string result(text);
    // The leading-zero pass must run before the cardinal pass, which matches the same runs; only
    // decimals and plain integers take a preceding minus sign.
    result = apply(meridiemTimeRegex(), result, spellMeridiemTime);
    result = apply(decimalRegex(), result, spellDecimal, Sign::read);
    result = apply(ordinalRegex(), result, spellOrdinal);
    result = apply(leadingZeroRegex(), result, spellLeadingZero);
    return apply(cardinalRegex(), result, spellCardinal, Sign::read);
}

}  // namespace sonalith
