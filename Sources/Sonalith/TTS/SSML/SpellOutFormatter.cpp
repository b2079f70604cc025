/*
 * Spells integers as words through one lazily built ICU rule-based spell-out formatter. spellOut
 * strips the sign in unsigned arithmetic and prefixes "minus " afterwards. spellMagnitude sends
 * magnitudes of 10^18 and more to digit grouping and the rest to the shared formatter, whose
 * format call holds a mutex. A formatter that failed to build stays null, so every later call
 * gives none.
 */
#include "Sonalith/TTS/SSML/SpellOutFormatter.hpp"

#include <unicode/rbnf.h>
#include <unicode/unistr.h>

#include <memory>
#include <mutex>

namespace sonalith {
namespace {

// Magnitudes from here up are written in digits, so any magnitude handed to the formatter fits in
// int64_t.
constexpr uint64_t digitsThreshold = 1'000'000'000'000'000'000ULL;

// The CLDR rule for 10^18 and more is the "#,##0" pattern.
std::string groupedDigits(uint64_t magnitude) {
    const std::string digits = std::to_string(magnitude);
    std::string grouped;
    for (size_t index = 0; index < digits.size(); ++index) {
        // A comma goes before each digit that has a multiple of three digits from it to the end:
        // 1234567 gives "1,234,567".
        if (index > 0 && (digits.size() - index) % 3 == 0) grouped.push_back(',');
        grouped.push_back(digits[index]);
    }
    return grouped;
}

class SharedFormatter {
public:
    SharedFormatter() {
        UErrorCode status = U_ZERO_ERROR;
        formatter_ = std::make_unique<icu::RuleBasedNumberFormat>(icu::URBNF_SPELLOUT, icu::Locale("en_US_POSIX"), status);
        // A failed build is dropped rather than kept for use.
        if (U_FAILURE(status)) formatter_.reset();
    }

    // ICU's formatters are not documented as safe for concurrent formatting.
    std::optional<std::string> format(int64_t value) {
        std::lock_guard lock(mutex_);
        if (!formatter_) return std::nullopt;
        icu::UnicodeString words;
        formatter_->format(value, words);
        if (words.isEmpty()) return std::nullopt;
        std::string result;
        words.toUTF8String(result);
        return result;
    }

private:
    std::mutex mutex_;
    std::unique_ptr<icu::RuleBasedNumberFormat> formatter_;
};

SharedFormatter& sharedFormatter() {
    static SharedFormatter formatter;
    return formatter;
}

std::optional<std::string> spellMagnitude(uint64_t magnitude) {
    if (magnitude >= digitsThreshold) return groupedDigits(magnitude);
    return sharedFormatter().format(static_cast<int64_t>(magnitude));
}

}  // namespace

std::optional<std::string> SpellOutFormatter::spellOut(int64_t value) {
    if (value >= 0) return spellMagnitude(static_cast<uint64_t>(value));
    // Negating in unsigned arithmetic keeps INT64_MIN, whose magnitude no int64_t holds.
    const uint64_t magnitude = 0 - static_cast<uint64_t>(value);
    std::optional<std::string> words = spellMagnitude(magnitude);
    if (!words) return std::nullopt;
    return "minus " + *words;
}

}  // namespace sonalith
