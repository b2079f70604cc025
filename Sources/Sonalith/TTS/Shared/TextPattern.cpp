/*
 * Wraps the 8-bit PCRE2 API. The constructor compiles the pattern once into Compiled, which frees
 * the code along with the object. Each match call makes its own match data sized from the pattern,
 * so concurrent const calls share only the read-only compiled code. findAll repeats pcre2_match
 * from a moving offset, matches tries once from the start, and replacingAll splices the
 * replacement between findAll's ranges.
 */
#include "Sonalith/TTS/Shared/TextPattern.hpp"

// Must be defined before including pcre2.h; it selects the 8-bit names (pcre2_compile and the
// rest) used for UTF-8 text.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <stdexcept>

namespace sonalith {

namespace {

// Sized from the compiled pattern, so its ovector has a pair for every capture group; freed on
// every exit path, throws included.
struct MatchData {
    explicit MatchData(const pcre2_code* code) : data(pcre2_match_data_create_from_pattern(code, nullptr)) {
        if (data == nullptr) throw std::bad_alloc();
    }
    ~MatchData() { pcre2_match_data_free(data); }
    MatchData(const MatchData&) = delete;
    MatchData& operator=(const MatchData&) = delete;
    pcre2_match_data* data;
};

std::string errorText(int code) {
    PCRE2_UCHAR buffer[256];
    pcre2_get_error_message(code, buffer, sizeof buffer);
    return reinterpret_cast<const char*>(buffer);
}

}  // namespace

struct TextPattern::Compiled {
    pcre2_code* code = nullptr;
    // pcre2_code_free ignores a null pointer, so a Compiled whose compile failed is destroyed
    // without harm.
    ~Compiled() { pcre2_code_free(code); }
};

TextPattern::TextPattern(std::string_view pattern) : pattern_(pattern), compiled_(std::make_unique<Compiled>()) {
    int errorCode = 0;
    PCRE2_SIZE errorOffset = 0;
    // Compiles from the stored copy in pattern_, not from the caller's view.
    // PCRE2_MATCH_INVALID_UTF lets subjects hold invalid UTF-8 without a match error.
    compiled_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern_.data()), pattern_.size(),
                                    PCRE2_UTF | PCRE2_MATCH_INVALID_UTF, &errorCode, &errorOffset, nullptr);
    if (compiled_->code == nullptr) {
        throw std::invalid_argument("regular expression \"" + pattern_ + "\" rejected at offset " +
                                    std::to_string(errorOffset) + ": " + errorText(errorCode));
    }
}

// Defined here, where Compiled is a complete type, because the unique_ptr deleter needs it.
TextPattern::~TextPattern() = default;

std::vector<TextPattern::Match> TextPattern::findAll(std::string_view text) const {
    std::vector<Match> matches;
    MatchData match(compiled_->code);
    const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
    size_t offset = 0;
    // The <= lets an empty match at the very end be found: "x*" on "ab" yields empty matches at 0,
    // 1 and 2.
    while (offset <= text.size()) {
        const int count = pcre2_match(compiled_->code, subject, text.size(), offset, 0, match.data, nullptr);
        if (count == PCRE2_ERROR_NOMATCH) break;
        if (count < 0) throw std::runtime_error("regular expression \"" + pattern_ + "\" failed: " + errorText(count));
        const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(match.data);
        Match found{.whole = {ovector[0], ovector[1]}, .groups = {}};
        const uint32_t groups = pcre2_get_ovector_count(match.data);
        for (uint32_t g = 1; g < groups; ++g) {
            // Groups numbered at or above the returned count took no part, as do entries PCRE2
            // marked unset; both become the default {npos, npos}.
            const bool isSet = g < static_cast<uint32_t>(count) && ovector[2 * g] != PCRE2_UNSET;
            found.groups.push_back(isSet ? Range{ovector[2 * g], ovector[2 * g + 1]} : Range{});
        }
        matches.push_back(found);
        offset = found.whole.end;
        if (found.whole.end == found.whole.begin) {
            // An empty match moves on by one character, never into the middle of a UTF-8 sequence.
            ++offset;
            while (offset < text.size() && (static_cast<unsigned char>(text[offset]) & 0xC0) == 0x80) ++offset;
        }
    }
    return matches;
}

// True when the pattern matches anywhere in text; it does not require the whole text to match.
bool TextPattern::matches(std::string_view text) const {
    MatchData match(compiled_->code);
    const int count = pcre2_match(compiled_->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0,
                                  match.data, nullptr);
    if (count == PCRE2_ERROR_NOMATCH) return false;
    if (count < 0) throw std::runtime_error("regular expression \"" + pattern_ + "\" failed: " + errorText(count));
    return true;
}

// Example: pattern "a" with replacement "b" turns "cat" into "cbt". The replacement is appended as
// is, with no group references. Empty matches insert it between characters and at both ends.
std::string TextPattern::replacingAll(std::string_view text, std::string_view replacement) const {
    std::string result;
    result.reserve(text.size());
    size_t copied = 0;
    for (const Match& match : findAll(text)) {
        result.append(text.substr(copied, match.whole.begin - copied));
        result.append(replacement);
        copied = match.whole.end;
    }
    result.append(text.substr(copied));
    return result;
}

}  // namespace sonalith
