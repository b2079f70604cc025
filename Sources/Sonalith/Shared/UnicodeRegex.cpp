/*
 * Compiles a UTF-8 pattern once into an ICU pattern. For each search it decodes the text into
 * UTF-16 beside a table of byte offsets, runs a fresh matcher over it, and maps every group's
 * UTF-16 range back to byte offsets and UTF-8 text. `findAll` and `firstMatch` both go through
 * `search`; `firstMatch` stops after one match. ICU failures at compile or match time are thrown
 * as `TextUnicodeError`, and each matcher step is counted through `countRegexSteps`.
 */
#include "Sonalith/Shared/UnicodeRegex.hpp"

#include <unicode/regex.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>

#include "Sonalith/Shared/SearchWork.hpp"
#include "Sonalith/Shared/TextUnicode.hpp"

namespace sonalith {
namespace {

// The UTF-16 form of a UTF-8 text with, for every UTF-16 index, the byte offset it starts at
// (one more entry for the end). Decoding ourselves keeps both views of an invalid sequence,
// read as U+FFFD, in step.
struct Utf16Text {
    icu::UnicodeString units;
    std::vector<size_t> byteOffsets;
};

// Decodes one scalar per pass and records its start byte once for each UTF-16 unit it becomes, so
// `byteOffsets` always has one entry more than `units`. Example: "aé" gives units [a, é] and
// offsets [0, 1, 3].
Utf16Text toUtf16(std::string_view text) {
    Utf16Text result;
    result.byteOffsets.reserve(text.size() + 1);
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int64_t>(text.size());
    for (int64_t offset = 0; offset < length;) {
        const size_t start = static_cast<size_t>(offset);
        UChar32 scalar = 0;
        int32_t index = 0;
        // The window is at most four bytes, the longest UTF-8 sequence, and never reaches past the
        // end of the view; U8_NEXT advances `index` by at least one byte, so the loop always moves
        // on.
        const auto window = static_cast<int32_t>(std::min<int64_t>(length - offset, 4));
        U8_NEXT(bytes + offset, index, window, scalar);
        offset += index;
        // An ill-formed sequence comes back as a negative scalar; it becomes one U+FFFD unit
        // mapped to the byte where the sequence began.
        if (scalar < 0) scalar = 0xFFFD;
        result.units.append(scalar);
        result.byteOffsets.push_back(start);
        // A scalar above U+FFFF is appended as a surrogate pair, so both of its units map to the
        // same start byte.
        if (scalar > 0xFFFF) result.byteOffsets.push_back(start);
    }
    // The closing entry lets a range that ends at the end of the text map to `text.size()`.
    result.byteOffsets.push_back(text.size());
    return result;
}

// ICU calls this each time a matcher's work grows by one of its units; matching goes on.
UBool countMatchWork(const void* /*context*/, int32_t /*stepsSoFar*/) {
    // Returning true lets matching continue; the callback only counts work.
    countRegexSteps(1);
    return true;
}

void throwOnFailure(UErrorCode status, const std::string& operation) {
    if (U_FAILURE(status)) throw TextUnicodeError::icuFailure(operation, u_errorName(status));
}

}  // namespace

struct UnicodeRegex::Compiled {
    std::unique_ptr<icu::RegexPattern> pattern;
};

UnicodeRegex::UnicodeRegex(std::string_view pattern, Options options)
    : pattern_(pattern), compiled_(std::make_unique<Compiled>()) {
    UErrorCode status = U_ZERO_ERROR;
    UParseError parseError{};
    const uint32_t flags = options == Options::caseInsensitive ? UREGEX_CASE_INSENSITIVE : 0;
    // The pattern goes through the same decoding as the text, and the pointer `compile` returns is
    // owned by `compiled_`.
    compiled_->pattern.reset(icu::RegexPattern::compile(toUtf16(pattern).units, flags, parseError, status));
    throwOnFailure(status, "regular expression \"" + pattern_ + "\"");
}

UnicodeRegex::~UnicodeRegex() = default;

std::vector<UnicodeRegex::Match> UnicodeRegex::findAll(std::string_view text) const { return search(text, false); }

std::optional<UnicodeRegex::Match> UnicodeRegex::firstMatch(std::string_view text) const {
    std::vector<Match> matches = search(text, true);
    if (matches.empty()) return std::nullopt;
    return std::move(matches.front());
}

std::vector<UnicodeRegex::Match> UnicodeRegex::search(std::string_view text, bool firstOnly) const {
    const Utf16Text input = toUtf16(text);
    UErrorCode status = U_ZERO_ERROR;
    // A matcher holds the state of one search; the compiled pattern is shared read-only.
    std::unique_ptr<icu::RegexMatcher> matcher(compiled_->pattern->matcher(input.units, status));
    throwOnFailure(status, "regular expression matching");
    matcher->setMatchCallback(countMatchWork, nullptr, status);
    std::vector<Match> matches;
    // The loop ends when no match is left or ICU reports a failure; that failure is thrown after
    // the loop.
    while (matcher->find(status) && U_SUCCESS(status)) {
        Match match;
        const int32_t groupCount = matcher->groupCount();
        // One slot more than the capture count, because slot 0 holds the whole match.
        match.groups.resize(static_cast<size_t>(groupCount) + 1);
        for (int32_t index = 0; index <= groupCount; ++index) {
            const int32_t begin = matcher->start(index, status);
            const int32_t end = matcher->end(index, status);
            // A group that took no part in the match reports a start of -1 and keeps its default,
            // unmatched values.
            if (U_FAILURE(status) || begin < 0) continue;
            Group& group = match.groups[static_cast<size_t>(index)];
            group.isMatched = true;
            group.utf16Begin = static_cast<size_t>(begin);
            group.utf16End = static_cast<size_t>(end);
            group.byteBegin = input.byteOffsets[group.utf16Begin];
            group.byteEnd = input.byteOffsets[group.utf16End];
            group.text = std::string(text.substr(group.byteBegin, group.byteEnd - group.byteBegin));
        }
        matches.push_back(std::move(match));
        // `firstMatch` needs only one match, so the search stops here instead of scanning the rest
        // of the text.
        if (firstOnly) break;
    }
    throwOnFailure(status, "regular expression matching");
    return matches;
}

}  // namespace sonalith
