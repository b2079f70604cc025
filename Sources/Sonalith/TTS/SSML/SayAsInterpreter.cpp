/*
 * Reads short SSML say-as content as spoken English words. interpret lower-cases and trims the
 * interpret-as value, trims the content and hands it to one reader per kind. Most readers pull
 * numbers out of the text, either by grapheme cluster or by regex. They parse those numbers as
 * 64-bit integers and spell them through SpellOutFormatter. ordinalWord and yearWords, also
 * public, serve the ordinal, date and fraction readers. A reader that finds nothing it can read
 * returns the trimmed content unchanged. The only shared state is the three regexes, each built
 * once on first use and then only read.
 */
#include "Sonalith/Shared/TextRules.hpp"
#include "Sonalith/TTS/SSML/SayAsInterpreter.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "Sonalith/Shared/StringUtils.hpp"
#include "Sonalith/Shared/TextNormalization.hpp"
#include "Sonalith/Shared/TextUnicode.hpp"
#include "Sonalith/Shared/UnicodeRegex.hpp"
#include "Sonalith/TTS/SSML/SpellOutFormatter.hpp"

namespace sonalith {
namespace {

using StringUtils::parseInt64;

// Indexed by the number itself, so slot 0 is an unused blank and ordinalWord reads only 1 to 19
// from it.
constexpr std::array<const char*, 20> ordinalWords{
    "",          "first",      "second",     "third",      "fourth",      "fifth",      "sixth",
    "seventh",   "eighth",     "ninth",      "tenth",      "eleventh",    "twelfth",    "thirteenth",
    "fourteenth", "fifteenth", "sixteenth",  "seventeenth", "eighteenth", "nineteenth"};

// Indexed by an ASCII digit's value minus '0'.
constexpr std::array<const char*, 10> digitWords{"zero", "one", "two",   "three", "four",
                                                 "five", "six", "seven", "eight", "nine"};

// Slot 0 is blank so that month 1 is January; monthName rejects anything outside 1 to 12 before
// indexing.
constexpr std::array<const char*, 13> monthNames{"",     "January", "February",  "March",   "April",
                                                 "May",  "June",    "July",      "August",  "September",
                                                 "October", "November", "December"};

// Runs of digits for readDate; as a function-local static it is built once, on first use, and the
// language makes that first construction thread-safe.
const UnicodeRegex& digitPattern() {
    static const UnicodeRegex pattern("\\d+");
    return pattern;
}

const UnicodeRegex& minutePattern() {
    // Digits followed by an apostrophe, the minutes of a duration such as 2'30"; group 1 holds the
    // digits.
    static const UnicodeRegex pattern("(\\d+)'");
    return pattern;
}

const UnicodeRegex& secondPattern() {
    // Digits followed by a double quote, the seconds in the same notation.
    static const UnicodeRegex pattern("(\\d+)\\\"");
    return pattern;
}

// Falls back to the decimal digits when the formatter gives nothing, so callers always get some
// text.
std::string cardinal(int64_t number) {
    return SpellOutFormatter::spellOut(number).value_or(std::to_string(number));
}

bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Looks only at the first scalar of a grapheme cluster, so a digit carrying a combining mark still
// counts as a number character.
bool isNumberCharacter(std::string_view character) {
    const std::optional<char32_t> scalar = firstScalar(character);
    return scalar && UnicodeProperty::hasNumericType(*scalar);
}

// The characters of `text` that are numbers in the Unicode sense, and "-" when `keepHyphen`.
std::string numberCharacters(std::string_view text, bool keepHyphen) {
    // Works cluster by cluster and drops everything else, grouping commas and points included:
    // "1,234" keeps "1234", and with keepHyphen "-12 kg" keeps "-12".
    std::string kept;
    for (const std::string& character : graphemeClusters(text)) {
        if (isNumberCharacter(character) || (keepHyphen && character == "-")) kept += character;
    }
    return kept;
}

std::string joinWords(const std::vector<std::string>& words) {
    std::string joined;
    for (const std::string& word : words) {
        if (!joined.empty()) joined.push_back(' ');
        joined += word;
    }
    return joined;
}

// Cuts at each separator and keeps only non-empty pieces: "12::30:" on ':' gives "12" and "30".
// After the last separator, find returns npos, which min clamps to the end so the tail is still
// taken; start then passes the size and the loop ends.
std::vector<std::string> splitDroppingEmpty(std::string_view text, char separator) {
    std::vector<std::string> pieces;
    size_t start = 0;
    while (start <= text.size()) {
        const size_t end = std::min(text.find(separator, start), text.size());
        if (end > start) pieces.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

// One grapheme cluster per word: "AB1" reads "A B 1".
std::string readCharacters(std::string_view content) { return joinWords(graphemeClusters(content)); }

// Only single-byte ASCII digits are read and every other cluster is dropped, other scripts' digits
// included. So "4-2a" gives "four two", and content without ASCII digits gives an empty string.
std::string readDigits(std::string_view content) {
    std::vector<std::string> words;
    for (const std::string& character : graphemeClusters(content)) {
        if (character.size() == 1 && character[0] >= '0' && character[0] <= '9') {
            words.emplace_back(digitWords[static_cast<size_t>(character[0] - '0')]);
        }
    }
    return joinWords(words);
}

std::optional<std::string> readInteger(std::string_view text) {
    // Keeps the hyphen so a leading minus reaches the parse: "-42" reads "minus forty-two". There
    // is no result when nothing numeric is kept or the kept text does not parse.
    const std::string kept = numberCharacters(text, true);
    const std::optional<int64_t> number = parseInt64(kept);
    if (kept.empty() || !number) return std::nullopt;
    return cardinal(*number);
}

// One point with a number on each side reads as a decimal, the fraction digit by digit, the way
// the English normaliser reads it: "3.5" is "three point five", not the 35 its digits make.
std::optional<std::string> readDecimal(std::string_view content) {
    const size_t point = content.find('.');
    // Exactly one point is required; with none or several there is no result and readCardinal
    // decides.
    if (point == std::string_view::npos || content.find('.', point + 1) != std::string_view::npos) return std::nullopt;
    const std::string_view integerPart = content.substr(0, point);
    const std::string_view fractionPart = content.substr(point + 1);
    const std::vector<std::string> before = graphemeClusters(integerPart);
    const std::vector<std::string> after = graphemeClusters(fractionPart);
    // Both sides must be non-empty and the characters touching the point numeric; otherwise
    // readCardinal reads the whole as an integer, so "5." reads "five".
    if (before.empty() || after.empty() || !isNumberCharacter(before.back()) || !isNumberCharacter(after.front())) {
        return std::nullopt;
    }
    const std::optional<std::string> integerWords = readInteger(integerPart);
    const std::string fractionWords = readDigits(fractionPart);
    // From here on the text counts as a decimal, so an unreadable part returns the content as
    // written rather than none. A fraction written only in non-ASCII digits, which readDigits
    // drops, ends here. Traced: "-12.05" gives "minus twelve point zero five".
    if (!integerWords || fractionWords.empty()) return std::string(content);
    return *integerWords + " point " + fractionWords;
}

std::string readCardinal(std::string_view content) {
    if (std::optional<std::string> decimal = readDecimal(content)) return *decimal;
    // Several points, as in "1.2.3", are left as written instead of being read as the integer 123
    // that numberCharacters would make of them.
    if (std::count(content.begin(), content.end(), '.') > 1) return std::string(content);
    return readInteger(content).value_or(std::string(content));
}

std::string readOrdinal(std::string_view content) {
    // Letters and any hyphen are dropped, so only the digits pick the word: "21st" gives 21 and
    // "twenty-first".
    const std::string kept = numberCharacters(content, false);
    const std::optional<int64_t> number = parseInt64(kept);
    if (kept.empty() || !number) return std::string(content);
    return SayAsInterpreter::ordinalWord(*number);
}

// Every non-number character goes, then each digit is read alone: "(555) 123" reads "five five
// five one two three".
std::string readTelephone(std::string_view content) { return readDigits(numberCharacters(content, false)); }

std::optional<std::string> monthName(int64_t month) {
    if (month < 1 || month > 12) return std::nullopt;
    return monthNames[static_cast<size_t>(month)];
}

// Each format lists which component (0, 1, 2) gives the year, month and day words, in order.
enum class DatePart { year, month, day };

// Maps a lower-cased format to the component order; "mdy" and any unknown format fall through to
// month, day, year.
std::vector<DatePart> dateLayout(const std::string& format) {
    using enum DatePart;
    if (format == "dmy") return {day, month, year};
    if (format == "ymd") return {year, month, day};
    if (format == "md") return {month, day};
    if (format == "dm") return {day, month};
    if (format == "y") return {year};
    if (format == "m") return {month};
    if (format == "d") return {day};
    return {month, day, year};
}

std::string readDate(std::string_view content, std::optional<std::string_view> format) {
    std::vector<int64_t> components;
    // Each digit run is one component whatever separates them, so "12/25/2023" and "12-25-2023"
    // read alike; a run that does not parse is skipped.
    for (const UnicodeRegex::Match& match : digitPattern().findAll(content)) {
        if (std::optional<int64_t> value = parseInt64(match.groups[0].text)) components.push_back(*value);
    }
    if (components.empty()) return std::string(content);
    // Lower-casing makes "DMY" work like "dmy". Traced with no format: "12/25/2023" gives
    // "December twenty-fifth twenty twenty-three".
    const std::vector<DatePart> layout = dateLayout(format ? lowercased(*format) : std::string("mdy"));
    // Fewer components than the layout needs leaves the content as written; extra components, such
    // as a time after the date, are ignored.
    if (components.size() < layout.size()) return std::string(content);
    std::vector<std::string> words;
    for (size_t index = 0; index < layout.size(); ++index) {
        const int64_t value = components[index];
        switch (layout[index]) {
            case DatePart::year: words.push_back(SayAsInterpreter::yearWords(value)); break;
            // Days and years are not range-checked; only a month outside 1 to 12 rejects the date.
            case DatePart::day: words.push_back(SayAsInterpreter::ordinalWord(value)); break;
            case DatePart::month: {
                const std::optional<std::string> name = monthName(value);
                if (!name) return std::string(content);
                words.push_back(*name);
                break;
            }
        }
    }
    return joinWords(words);
}

std::string readClockTime(std::string_view content) {
    std::vector<int64_t> numbers;
    // Pieces that do not parse after trimming are skipped, so the first two numbers that do become
    // hour and minute; later pieces such as seconds are ignored.
    for (const std::string& piece : splitDroppingEmpty(content, ':')) {
        if (std::optional<int64_t> value = parseInt64(TextRules::trimmedSpacesAndTabs(piece))) numbers.push_back(*value);
    }
    if (numbers.size() < 2) return std::string(content);
    const int64_t hour = numbers[0];
    const int64_t minute = numbers[1];
    // The minute picks the pattern: "12:00" gives "twelve o'clock", "9:05" gives "nine oh five",
    // "9:45" gives "nine forty-five".
    if (minute == 0) return cardinal(hour) + " o'clock";
    if (minute >= 1 && minute <= 9) return cardinal(hour) + " oh " + cardinal(minute);
    return cardinal(hour) + " " + cardinal(minute);
}

int64_t durationPart(const UnicodeRegex& pattern, std::string_view content) {
    const std::optional<UnicodeRegex::Match> match = pattern.firstMatch(content);
    // Zero when the pattern does not match or its digits do not parse, which readDuration treats
    // as absent.
    if (!match) return 0;
    return parseInt64(match->groups[1].text).value_or(0);
}

std::string readDuration(std::string_view content) {
    const int64_t minutes = durationPart(minutePattern(), content);
    const int64_t seconds = durationPart(secondPattern(), content);
    std::vector<std::string> parts;
    // Singular only for exactly one: 1'30" gives "one minute thirty seconds".
    if (minutes >= 1) parts.push_back(cardinal(minutes) + (minutes == 1 ? " minute" : " minutes"));
    if (seconds >= 1) parts.push_back(cardinal(seconds) + (seconds == 1 ? " second" : " seconds"));
    // With neither part above zero, as in 0'00", the content comes back as written.
    if (parts.empty()) return std::string(content);
    return joinWords(parts);
}

std::string readTime(std::string_view content) {
    // A quote mark anywhere selects the duration reading, even when a colon is present too.
    if (content.find_first_of("'\"") != std::string_view::npos) return readDuration(content);
    if (content.find(':') != std::string_view::npos) return readClockTime(content);
    return std::string(content);
}

std::string spellFraction(int64_t numerator, int64_t denominator) {
    // Halves and quarters have their own words; other denominators use the ordinal, plural unless
    // the numerator is 1: 3/4 gives "three quarters", 2/3 "two thirds", 1/8 "one eighth".
    if (denominator == 2) return numerator == 1 ? "one half" : cardinal(numerator) + " halves";
    if (denominator == 4) return numerator == 1 ? "one quarter" : cardinal(numerator) + " quarters";
    return cardinal(numerator) + " " + SayAsInterpreter::ordinalWord(denominator) + (numerator == 1 ? "" : "s");
}

std::optional<std::string> parseFractionPart(std::string_view text) {
    // Empty pieces are dropped, so "3//4" still splits into two, while "1/2/3" or a lone number
    // gives none; a denominator below 1 is refused and the text stays as written.
    const std::vector<std::string> pieces = splitDroppingEmpty(text, '/');
    if (pieces.size() != 2) return std::nullopt;
    const std::optional<int64_t> numerator = parseInt64(TextRules::trimmedSpacesAndTabs(pieces[0]));
    const std::optional<int64_t> denominator = parseInt64(TextRules::trimmedSpacesAndTabs(pieces[1]));
    if (!numerator || !denominator || *denominator < 1) return std::nullopt;
    return spellFraction(*numerator, *denominator);
}

std::string readFraction(std::string_view content) {
    std::string spaced(content);
    // A '+' separates the whole number just as a space does: "1+1/2" and "1 1/2" both give "one
    // and one half". Any other shape is tried as a plain fraction.
    std::replace(spaced.begin(), spaced.end(), '+', ' ');
    const std::vector<std::string> pieces = splitDroppingEmpty(spaced, ' ');
    if (pieces.size() == 2) {
        const std::optional<int64_t> whole = parseInt64(pieces[0]);
        const std::optional<std::string> fraction = parseFractionPart(pieces[1]);
        if (whole && fraction) return cardinal(*whole) + " and " + *fraction;
    }
    return parseFractionPart(content).value_or(std::string(content));
}

// Turns cardinal words into ordinal words by rewriting the ending the spelled number must have.
// With 11 to 13 in the last two digits the words end in "eleven", "twelve" or "thirteen";
// otherwise they end in the word of the last digit. Traced: 112 becomes "one hundred twelfth", 21
// "twenty-first", 30 "thirtieth".
std::string addOrdinalSuffix(std::string words, int64_t number) {
    // Magnitudes in unsigned arithmetic: the remainders stay right for every signed value.
    const uint64_t magnitude = number < 0 ? 0 - static_cast<uint64_t>(number) : static_cast<uint64_t>(number);
    const uint64_t lastTwo = magnitude % 100;
    static constexpr std::array<std::pair<const char*, const char*>, 3> teens{
        {{"eleven", "eleventh"}, {"twelve", "twelfth"}, {"thirteen", "thirteenth"}}};
    if (lastTwo >= 11 && lastTwo <= 13) {
        const auto& [ending, replacement] = teens[lastTwo - 11];
        if (endsWith(words, ending)) return words.substr(0, words.size() - std::string_view(ending).size()) + replacement;
    } else {
        // Indexed by the last digit; slot 0 covers tens, whose words end in "y". The null slots
        // (4, 6, 7) and any words without the listed ending take plain "th": "one hundredth",
        // "zeroth", "twenty-fourth".
        static constexpr std::array<std::pair<const char*, const char*>, 10> units{
            {{"y", "ieth"}, {"one", "first"}, {"two", "second"}, {"three", "third"}, {nullptr, nullptr},
             {"five", "fifth"}, {nullptr, nullptr}, {nullptr, nullptr}, {"eight", "eighth"}, {"nine", "ninth"}}};
        const auto& [ending, replacement] = units[magnitude % 10];
        if (ending && endsWith(words, ending)) {
            return words.substr(0, words.size() - std::string_view(ending).size()) + replacement;
        }
    }
    return words + "th";
}

}  // namespace

std::string SayAsInterpreter::ordinalWord(int64_t number) {
    // The table covers 1 to 19; zero, negatives and larger numbers go through the formatter and
    // addOrdinalSuffix.
    if (number >= 1 && number <= 19) return ordinalWords[static_cast<size_t>(number)];
    const std::optional<std::string> words = SpellOutFormatter::spellOut(number);
    if (!words) return std::to_string(number) + "th";
    return addOrdinalSuffix(*words, number);
}

std::string SayAsInterpreter::yearWords(int64_t year) {
    // Round thousands read as cardinals: "ten hundred" and "thirty hundred" are not said.
    if (year < 1000 || year > 9999 || year % 1000 == 0) return cardinal(year);
    // Two-digit halves: 1984 splits into 19 and 84, "nineteen eighty-four".
    const int64_t hundreds = year / 100;
    const int64_t rest = year % 100;
    // 1900 gives "nineteen hundred"; 2000 never reaches this line, having been taken as a round
    // thousand.
    if (rest == 0) return cardinal(hundreds) + " hundred";
    // Without this branch 2007 would read "twenty oh seven"; 2010 onward takes the next branch,
    // "twenty ten".
    if (year >= 2001 && year <= 2009) return "two thousand " + cardinal(rest);
    if (rest >= 10) return cardinal(hundreds) + " " + cardinal(rest);
    return cardinal(hundreds) + " oh " + cardinal(rest);
}

std::string SayAsInterpreter::interpret(std::string_view content, std::string_view interpretAs,
                                        std::optional<std::string_view> format) {
    // Only the kind is lower-cased; the content keeps its case, so readCharacters spells letters
    // as written.
    const std::string kind(TextRules::trimmedSpacesAndTabs(lowercased(interpretAs)));
    const std::string_view trimmed = TextRules::trimmedSpacesAndTabs(content);
    if (kind == "characters" || kind == "spell-out") return readCharacters(trimmed);
    if (kind == "cardinal" || kind == "number") return readCardinal(trimmed);
    if (kind == "ordinal") return readOrdinal(trimmed);
    if (kind == "digits") return readDigits(trimmed);
    if (kind == "date") return readDate(trimmed, format);
    if (kind == "time") return readTime(trimmed);
    if (kind == "telephone") return readTelephone(trimmed);
    if (kind == "fraction") return readFraction(trimmed);
    // An unknown kind returns the content untrimmed, while every known kind works on the trimmed
    // text.
    return std::string(content);
}

}  // namespace sonalith
