#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sonalith {

// A regular expression in ICU syntax and semantics (lookbehind, "\d" as any decimal digit, "\b"
// and "\s" by Unicode rules), matched over the UTF-16 form of a UTF-8 text.
//
// Compile each fixed pattern once and share it (a function-local static): matching is const and
// may run on any number of threads at once. A pattern ICU rejects throws `TextUnicodeError` when
// it is compiled; for a fixed pattern that is a programming error found by the first test.
class UnicodeRegex {
public:
    enum class Options { none, caseInsensitive };

    // One capture group of a match. Ranges are half-open, in UTF-16 code units (as ICU reports
    // them) and in bytes of the UTF-8 text that was searched; `text` is the group's UTF-8 text.
    struct Group {
        bool isMatched = false;  // false for a group that took no part in the match
        size_t utf16Begin = 0;
        size_t utf16End = 0;
        size_t byteBegin = 0;
        size_t byteEnd = 0;
        std::string text;  // empty when not matched
    };

    // Group 0 is the whole match, then the capture groups in pattern order.
    struct Match {
        std::vector<Group> groups;
    };

    explicit UnicodeRegex(std::string_view pattern, Options options = Options::none);
    ~UnicodeRegex();
    UnicodeRegex(const UnicodeRegex&) = delete;
    UnicodeRegex& operator=(const UnicodeRegex&) = delete;

    // All non-overlapping matches from the start of `text`, in order of position.
    std::vector<Match> findAll(std::string_view text) const;

    // The first match, or none.
    std::optional<Match> firstMatch(std::string_view text) const;

    const std::string& pattern() const { return pattern_; }

private:
    struct Compiled;
    std::vector<Match> search(std::string_view text, bool firstOnly) const;

    std::string pattern_;
    std::unique_ptr<Compiled> compiled_;
};

}  // namespace sonalith
