/*
 * Checks that cutToCharacters counts grapheme clusters rather than bytes: a text within the limit
 * comes back whole, and a longer one is cut after the limit-th cluster, with a cluster at the cut
 * kept whole.
 */
#include "KestSpeech/TranscriptCut.hpp"

#include <gtest/gtest.h>

namespace {

using kest::cutToCharacters;

const std::string eAcuteCombining = "e\xCC\x81";                              // e + U+0301
const std::string familyEmoji = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9";  // man ZWJ woman

TEST(TranscriptCut, keepsShortTextsWhole) {
    EXPECT_EQ(cutToCharacters("", 16'000), "");
    EXPECT_EQ(cutToCharacters(std::string(16'000, 'a'), 16'000), std::string(16'000, 'a'));
    // These are only two clusters but many more bytes, so a limit of 2 keeps all of them.
    EXPECT_EQ(cutToCharacters(eAcuteCombining + familyEmoji, 2), eAcuteCombining + familyEmoji);
}

TEST(TranscriptCut, cutsAtTheLimitInCharacters) {
    EXPECT_EQ(cutToCharacters(std::string(16'001, 'a'), 16'000), std::string(16'000, 'a'));
}

TEST(TranscriptCut, neverSplitsAClusterAtTheEnd) {
    const std::string prefix(15'999, 'a');
    // The emoji sequence is the 16,000th character, counted as one, so it stays in full and only
    // the "b" is dropped.
    EXPECT_EQ(cutToCharacters(prefix + familyEmoji + "b", 16'000), prefix + familyEmoji);
    EXPECT_EQ(cutToCharacters(prefix + eAcuteCombining + "b", 16'000), prefix + eAcuteCombining);
    // CR followed by LF is one cluster, so both bytes stay as the 16,000th character.
    EXPECT_EQ(cutToCharacters(prefix + "\r\n" + "b", 16'000), prefix + "\r\n");
}

}  // namespace
