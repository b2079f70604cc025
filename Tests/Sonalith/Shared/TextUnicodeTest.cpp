#include "Sonalith/Shared/TextUnicode.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace sonalith {
namespace {

using ::testing::ElementsAre;

TEST(TextUnicodeTest, splitsIntoUserPerceivedCharacters) {
    EXPECT_THAT(graphemeClusters("ae\u0301\U0001F1E9\U0001F1EA\r\n!"),
                ElementsAre("a", "e\u0301", "\U0001F1E9\U0001F1EA", "\r\n", "!"));
    EXPECT_TRUE(graphemeClusters("").empty());
    EXPECT_EQ(graphemeClusterCount("\U0001F469\u200D\U0001F4BB ok"), 4u);  // one emoji sequence, blank, o, k
}

TEST(TextUnicodeTest, invalidBytesStayInPlaceAsTheirOwnCharacters) {
    const std::string text = "a\xFF" "b";
    const auto clusters = graphemeClusters(text);
    ASSERT_EQ(clusters.size(), 3u);
    EXPECT_EQ(clusters[1], "\xFF");
}

struct PrefixCase {
    const char* name;
    std::string text;
    size_t maxClusters;
    std::string prefix;
};

class GraphemePrefixTest : public ::testing::TestWithParam<PrefixCase> {};

TEST_P(GraphemePrefixTest, neverCutsACharacter) {
    EXPECT_EQ(graphemeClusterPrefix(GetParam().text, GetParam().maxClusters), GetParam().prefix);
}

INSTANTIATE_TEST_SUITE_P(Cuts, GraphemePrefixTest,
                         ::testing::Values(PrefixCase{"zero", "abc", 0, ""}, PrefixCase{"empty", "", 3, ""},
                                           PrefixCase{"shorterThanLimit", "ab", 5, "ab"},
                                           PrefixCase{"keepsCombiningMark", "e\u0301x", 1, "e\u0301"},
                                           PrefixCase{"keepsFlag", "\U0001F1E9\U0001F1EAz", 1, "\U0001F1E9\U0001F1EA"},
                                           PrefixCase{"exactLength", "abc", 3, "abc"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TextUnicodeTest, canonicalEquivalence) {
    EXPECT_TRUE(isCanonicallyEquivalent("\u00e9", "e\u0301"));
    EXPECT_TRUE(isCanonicallyEquivalent("\u1e69", "s\u0323\u0307"));  // marks in canonical order
    EXPECT_TRUE(isCanonicallyEquivalent("\u1e69", "s\u0307\u0323"));  // and in the other order
    EXPECT_FALSE(isCanonicallyEquivalent("\u00e9", "e"));
    EXPECT_FALSE(isCanonicallyEquivalent("\ufb01", "fi"));  // compatibility only, not canonical
    EXPECT_EQ(canonicalDecomposition("\u00e9"), "e\u0301");
}

}  // namespace
}  // namespace sonalith
