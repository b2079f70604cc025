/*
 * Checks SpellOutFormatter::spellOut against a fixed table of English words, first on one thread
 * and then from four threads at once, so repeated and concurrent calls must agree. The table pins
 * hyphenated tens, no "and" after hundred, and words up to the quadrillions. From 10^18 upward it
 * expects comma-grouped digits, including the int64 minimum, whose magnitude does not fit in a
 * positive int64.
 */
#include "Sonalith/TTS/SSML/SpellOutFormatter.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <thread>
#include <vector>

namespace sonalith {
namespace {

struct SpellCase {
    int64_t value;
    const char* words;
};

// A function-local static is built once even if several threads reach it first, and afterwards it
// is only read.
const std::vector<SpellCase>& cldrEnglish() {
    static const std::vector<SpellCase> cases{
        {0, "zero"},
        {7, "seven"},
        {19, "nineteen"},
        {21, "twenty-one"},
        {101, "one hundred one"},
        {1234, "one thousand two hundred thirty-four"},
        {2023, "two thousand twenty-three"},
        {1000000, "one million"},
        {-5, "minus five"},
        {999999999999999999, "nine hundred ninety-nine quadrillion nine hundred ninety-nine trillion nine hundred "
                             "ninety-nine billion nine hundred ninety-nine million nine hundred ninety-nine thousand "
                             "nine hundred ninety-nine"},
        {1000000000000000000, "1,000,000,000,000,000,000"},
        {std::numeric_limits<int64_t>::max(), "9,223,372,036,854,775,807"},
        {-std::numeric_limits<int64_t>::max(), "minus 9,223,372,036,854,775,807"},
        {std::numeric_limits<int64_t>::min(), "minus 9,223,372,036,854,775,808"},
    };
    return cases;
}

TEST(SpellOutFormatterTest, writesTheCldrEnglishWords) {
    for (const SpellCase& spell : cldrEnglish()) {
        EXPECT_EQ(SpellOutFormatter::spellOut(spell.value), spell.words) << spell.value;
    }
}

TEST(SpellOutFormatterTest, givesTheSameWordsFromSeveralThreadsAtOnce) {
    std::vector<std::thread> threads;
    // One counter per thread, each written only by its own thread, so no locking is needed;
    // comparing the whole vector shows which thread saw a mismatch.
    std::vector<int> mismatches(4, 0);
    for (size_t thread = 0; thread < mismatches.size(); ++thread) {
        // The index is captured by value so each thread keeps its own slot while the loop variable
        // moves on.
        threads.emplace_back([&, thread] {
            for (int round = 0; round < 50; ++round) {
                for (const SpellCase& spell : cldrEnglish()) {
                    if (SpellOutFormatter::spellOut(spell.value) != spell.words) ++mismatches[thread];
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace sonalith
