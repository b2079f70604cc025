/*
 * Checks UnicodeRegex, which compiles a pattern with ICU and reports, for each match, every
 * group's text with UTF-16 and byte offsets into the UTF-8 input. An optional group that did not
 * take part is flagged rather than given offsets. A bad pattern throws TextUnicodeError when
 * built. One compiled const pattern serves several threads at once, and each thread's matching
 * steps are added to its own searchWorkOnThisThread counter.
 */
#include "Sonalith/Shared/UnicodeRegex.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "Sonalith/Shared/SearchWork.hpp"
#include "Sonalith/Shared/TextUnicode.hpp"

namespace sonalith {
namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;

// Worked offsets: the emoji takes UTF-16 0 to 1 and bytes 0 to 3, then a space, so "12" is UTF-16
// 3 to 5 and bytes 5 to 7. After another space, U+00E9 takes one unit and two bytes (UTF-16 6,
// bytes 8 to 9). The second match therefore starts at UTF-16 7 and byte 10, and ends at byte 15,
// the text size.
TEST(UnicodeRegexTest, reportsUtf16AndByteRangesOfEveryGroup) {
    const UnicodeRegex regex("(\\d+)(x)?");
    const std::string text = "\U0001F600 12 \u00e9\u0663\u0664x";  // emoji: 2 UTF-16 units, 4 bytes
    const std::vector<UnicodeRegex::Match> matches = regex.findAll(text);
    ASSERT_EQ(matches.size(), 2u);

    const UnicodeRegex::Group& first = matches[0].groups[1];
    EXPECT_EQ(first.text, "12");
    EXPECT_EQ(first.utf16Begin, 3u);
    EXPECT_EQ(first.utf16End, 5u);
    EXPECT_EQ(first.byteBegin, 5u);
    EXPECT_EQ(first.byteEnd, 7u);
    // An unmatched group has empty text, so isMatched is the only way to tell it from a group that
    // matched nothing.
    EXPECT_FALSE(matches[0].groups[2].isMatched);
    EXPECT_EQ(matches[0].groups[2].text, "");

    const UnicodeRegex::Match& second = matches[1];  // "\d" is any decimal digit
    EXPECT_EQ(second.groups[0].text, "\u0663\u0664x");
    EXPECT_EQ(second.groups[0].utf16Begin, 7u);
    EXPECT_EQ(second.groups[0].byteBegin, 10u);
    EXPECT_EQ(second.groups[0].byteEnd, text.size());
    EXPECT_TRUE(second.groups[2].isMatched);
}

TEST(UnicodeRegexTest, lookbehindWordBoundariesAndCaseFolding) {
    // The lookbehind refuses a number right after a letter, digit, ".", "," or ":", and the
    // lookahead one followed by a letter or digit. So "1" (after "a"), "4" (after ".") and "5"
    // (after "x") are refused, while "3" is kept because "." is not in the lookahead set.
    const UnicodeRegex guarded("(?<![A-Za-z0-9.,:])([0-9]+)(?![A-Za-z0-9])");
    std::vector<std::string> found;
    for (const auto& match : guarded.findAll("a1 2 3.4 x5 (6)")) found.push_back(match.groups[1].text);
    EXPECT_EQ(found, (std::vector<std::string>{"2", "3", "6"}));

    // caseInsensitive lets "SAY-AS" match, and \s+ spans the newline; without the option the same
    // text does not match.
    const UnicodeRegex tag("<say-as\\s+([^>]+)>", UnicodeRegex::Options::caseInsensitive);
    const auto match = tag.firstMatch("x <SAY-AS\ninterpret-as='y'>");
    ASSERT_TRUE(match.has_value());
    EXPECT_EQ(match->groups[1].text, "interpret-as='y'");
    EXPECT_FALSE(UnicodeRegex("<say-as").firstMatch("<SAY-AS").has_value());
}

TEST(UnicodeRegexTest, aPatternIcuRejectsIsAnErrorAtCompileTime) {
    EXPECT_THAT([] { UnicodeRegex("(unclosed"); },
                ThrowsMessage<TextUnicodeError>(StrEq("Unicode regular expression \"(unclosed\" failed: U_REGEX_MISMATCHED_PAREN")));
}

TEST(UnicodeRegexTest, invalidBytesKeepRangesInStep) {
    const std::string text = "\xFF\xFE 42";
    const auto match = UnicodeRegex("[0-9]+").firstMatch(text);
    ASSERT_TRUE(match.has_value());
    EXPECT_EQ(text.substr(match->groups[0].byteBegin, match->groups[0].byteEnd - match->groups[0].byteBegin), "42");
}

TEST(UnicodeRegexTest, oneCompiledPatternServesSeveralThreads) {
    static const UnicodeRegex shared("([a-z]+)=(\\d+)");
    // Each thread writes only its own slot, so the vector needs no lock.
    std::vector<int> failures(4, 0);
    std::vector<std::thread> threads;
    for (size_t thread = 0; thread < failures.size(); ++thread) {
        threads.emplace_back([&, thread] {
            const std::string text = "a=1 bb=22 " + std::string(thread + 1, 'c') + "=" + std::to_string(thread);
            for (int round = 0; round < 200; ++round) {
                const auto matches = shared.findAll(text);
                if (matches.size() != 3 || matches[2].groups[2].text != std::to_string(thread)) ++failures[thread];
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failures, std::vector<int>(4, 0));
}

// Tests of searches that once grew with the square of their text read this count, so it must
// see such work: a pattern tried from every start and run to the end of the text works four
// times as hard when the text doubles. Another thread's matching is not counted here.
TEST(UnicodeRegexTest, countsTheMatchingWorkOfThisThread) {
    // In all-"x" text this pattern never finds ">", so each start position runs to the end and the
    // work grows with the square of the length. Doubling from 2000 to 4000 should give about four
    // times the steps; the test asks for at least three.
    const UnicodeRegex neverClosed("[^>]+>");
    const auto workOver = [&](size_t length) {
        const uint64_t before = searchWorkOnThisThread().regexSteps;
        EXPECT_TRUE(neverClosed.findAll(std::string(length, 'x')).empty());
        return searchWorkOnThisThread().regexSteps - before;
    };
    const uint64_t single = workOver(2000);
    EXPECT_GT(single, 0u);
    EXPECT_GE(workOver(4000), 3 * single);

    const uint64_t before = searchWorkOnThisThread().regexSteps;
    // Matching on another thread must leave this thread's counter unchanged.
    std::thread([&] { EXPECT_GT(workOver(2000), 0u); }).join();
    EXPECT_EQ(searchWorkOnThisThread().regexSteps, before);
}

}  // namespace
}  // namespace sonalith
