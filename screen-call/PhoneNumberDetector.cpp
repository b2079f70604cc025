/*
 * Wraps libphonenumber's matcher as the picker's detector. The constructor fixes the region used
 * for numbers written without a country code, and detect() runs a fresh matcher over one line,
 * copying each match's start and length into byte ranges. defaultRegion() reads the locale
 * variables in a fixed order and takes the country part of the first one that is set. The
 * library's log is switched off once per process, the first time a detector is constructed.
 */
#include "screen-call/PhoneNumberDetector.hpp"

#include <phonenumbers/logger.h>
#include <phonenumbers/phonenumbermatch.h>
#include <phonenumbers/phonenumbermatcher.h>
#include <phonenumbers/phonenumberutil.h>

#include <cctype>
#include <cstdlib>
#include <utility>

namespace kest {
namespace {

// A line of text holds only a few candidates; the cap bounds the matcher on hostile text.
constexpr int maxMatcherTries = 1000;

// "en_GB.UTF-8" -> "GB"; anything without a two-letter country gives "".
std::string countryOfLocale(const std::string& locale) {
    // Two characters must follow the underscore: "en_GB" passes, while "en_G" gives "".
    const std::size_t underscore = locale.find('_');
    if (underscore == std::string::npos || locale.size() < underscore + 3) return "";
    std::string country = locale.substr(underscore + 1, 2);
    for (char c : country) {
        if (!std::isalpha(static_cast<unsigned char>(c))) return "";
    }
    for (char& c : country) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return country;
}

// The library's log would share standard output with the status lines; keep it silent.
void muteLibraryLog() {
    // A function-local static runs the lambda once, on the first call, and C++ makes that
    // initialisation thread-safe; later calls only read the flag.
    static const bool muted = [] {
        i18n::phonenumbers::PhoneNumberUtil::GetInstance()->SetLogger(
            new i18n::phonenumbers::NullLogger());
        return true;
    }();
    (void)muted;
}

}  // namespace

LibPhoneNumberDetector::LibPhoneNumberDetector(std::string regionCode)
    : regionCode_(std::move(regionCode)) {
    muteLibraryLog();
}

std::string LibPhoneNumberDetector::defaultRegion() {
    // Only the first variable that is set and non-empty is consulted, so LC_ALL="C" gives "US"
    // even when LANG names a country.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        if (value == nullptr || *value == '\0') continue;
        const std::string country = countryOfLocale(value);
        return country.empty() ? "US" : country;
    }
    return "US";
}

std::vector<DetectedRange> LibPhoneNumberDetector::detect(const std::string& lineText) const {
    using i18n::phonenumbers::PhoneNumberMatch;
    using i18n::phonenumbers::PhoneNumberMatcher;
    using i18n::phonenumbers::PhoneNumberUtil;

    PhoneNumberMatcher matcher(*PhoneNumberUtil::GetInstance(), lineText, regionCode_,
                               PhoneNumberMatcher::POSSIBLE, maxMatcherTries);
    std::vector<DetectedRange> ranges;
    PhoneNumberMatch match;
    // The loop ends as soon as the matcher has no candidate left or Next reports failure.
    while (matcher.HasNext() && matcher.Next(&match)) {
        // A negative start or an empty length is skipped rather than cast to a huge size_t.
        if (match.start() < 0 || match.length() <= 0) continue;
        ranges.push_back(
            {static_cast<std::size_t>(match.start()), static_cast<std::size_t>(match.length())});
    }
    return ranges;
}

}  // namespace kest
