/*
 * Checks that TextNormalizer::shared() binds to the nemo_* functions this program exports and
 * routes each call through them. Plain text passes through unchanged, sentences are filtered
 * first, a span reaches the span function, each non-null answer is released, and a null answer
 * falls back to the filtered text.
 */
#include "Sonalith/ITN/TextNormalizer.hpp"

#include "RecordingNemo.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace sonalith {
namespace {

namespace nemo = testing::nemo;

// This program exports nemo_* itself, so the shared normaliser finds them in the process.
TEST(TextNormalizerNativeTest, bindsToTheFunctionsOfTheProcess) {
    nemo::recording() = {};
    const TextNormalizer& normalizer = TextNormalizer::shared();
    ASSERT_TRUE(normalizer.isNativeAvailable());
    EXPECT_EQ(normalizer.version(), "recording-1");
    EXPECT_EQ(normalizer.normalize("twenty  one"), "N(twenty  one)");
    EXPECT_EQ(normalizer.normalizeSentence("add  five  percent"), "S(add five percent)");
    EXPECT_EQ(normalizer.normalizeSentence("add  five", 8), "M8(add  five)");
    nemo::recording().answerNull = true;
    EXPECT_EQ(normalizer.normalizeSentence("add  five  percent"), "add five percent");
    normalizer.addRule("kay", "K");
    EXPECT_EQ(normalizer.ruleCount(), 1);
    EXPECT_TRUE(normalizer.removeRule("kay"));
    // removeRule and ruleCount do not appear because the recording functions do not log them. No
    // "free" follows the second sentence call because its answer was null.
    EXPECT_EQ(nemo::recording().calls,
              (std::vector<std::string>{"normalize:twenty  one", "free", "sentence:add five percent", "free", "maxSpan:8:add  five",
                                        "free", "sentence:add five percent", "addRule:kay=K"}));
}

}  // namespace
}  // namespace sonalith
