#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace sonalith {

// A regular expression for the synthesisers' text rules, compiled once with PCRE2 in UTF mode
// (Unicode properties, invalid UTF-8 in the searched text never matches and never fails).
//
// PCRE2's own "\s" differs from the one the text rules were written for, so patterns spell
// whitespace as `icuWhitespace`: tab, line feed, form feed, carriage return and the Unicode
// separators (Zs, Zl, Zp); vertical tab and U+0085 are not among them.
//
// Compile each fixed pattern once and share it (a function-local static): matching is const
// and may run on any number of threads. A pattern PCRE2 rejects throws std::invalid_argument
// naming the pattern and the reason; for a fixed pattern that is a programming error found by
// the first test.
class TextPattern {
public:
    static constexpr std::string_view icuWhitespace = "[\\t\\n\\f\\r\\p{Z}]";

    // Byte ranges [begin, end) of the whole match and of each capture group in pattern order
    // (a group that took no part is {npos, npos}).
    struct Range {
        size_t begin = std::string::npos;
        size_t end = std::string::npos;
    };
    struct Match {
        Range whole;
        std::vector<Range> groups;
    };

    explicit TextPattern(std::string_view pattern);
    ~TextPattern();
    TextPattern(const TextPattern&) = delete;
    TextPattern& operator=(const TextPattern&) = delete;

    // All non-overlapping matches from the start of `text`, in order.
    std::vector<Match> findAll(std::string_view text) const;
    bool matches(std::string_view text) const;
    // `text` with every match replaced by `replacement`, taken literally.
    std::string replacingAll(std::string_view text, std::string_view replacement) const;

    const std::string& pattern() const { return pattern_; }

private:
    struct Compiled;
    std::string pattern_;
    std::unique_ptr<Compiled> compiled_;
};

}  // namespace sonalith
