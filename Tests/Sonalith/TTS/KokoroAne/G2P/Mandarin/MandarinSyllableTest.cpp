/*
 * Drives the Mandarin syllable stages through table-driven cases. Pinyin with tone marks or digits
 * becomes base-plus-tone syllables, and erhua folds a following er into the syllable before it.
 * Two tone-sandhi passes rewrite tones, one from neighbours alone and one also using word ranges
 * and part-of-speech tags, and the bopomofo map spells a syllable as a phoneme string. List
 * results are compared through spelled, so each expectation reads as bases, tone digits and an r
 * for erhua.
 */
#include "Sonalith/TTS/KokoroAne/G2P/Mandarin/MandarinBopomofoMap.hpp"
#include "Sonalith/TTS/KokoroAne/G2P/Mandarin/MandarinErhua.hpp"
#include "Sonalith/TTS/KokoroAne/G2P/Mandarin/MandarinPinyinNormalizer.hpp"
#include "Sonalith/TTS/KokoroAne/G2P/Mandarin/MandarinToneSandhi.hpp"
#include "Sonalith/TTS/KokoroAne/G2P/Mandarin/MandarinToneSandhiPOS.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace sonalith {
namespace {

using Syllable = MandarinPinyinNormalizer::Syllable;
using Syllables = std::vector<Syllable>;

// Builds a Syllable in field order base, tone, erhua. erhua defaults to false, so most cases give
// only base and tone.
Syllable syl(const std::string& base, int tone, bool erhua = false) { return {base, tone, erhua}; }

// "ni3 hao3 hua1r" for readable comparisons.
std::string spelled(const Syllables& syllables) {
    std::ostringstream text;
    for (size_t i = 0; i < syllables.size(); ++i) {
        // The separator goes before every syllable except the first, so an empty list spells as
        // "". For example, {hua, 1, true} gives hua1r.
        text << (i ? " " : "") << syllables[i].base << syllables[i].tone << (syllables[i].erhua ? "r" : "");
    }
    return text.str();
}

// name becomes the test-name suffix through the generator lambda in the instantiation, so gtest
// needs it to be unique and made of letters, digits or underscores.
struct PinyinNormalizeCase {
    const char* name;
    std::string pinyin;
    Syllable expected;
};
class MandarinPinyinNormalizeTest : public ::testing::TestWithParam<PinyinNormalizeCase> {};

TEST_P(MandarinPinyinNormalizeTest, readsToneMarks) {
    EXPECT_EQ(MandarinPinyinNormalizer::normalize(GetParam().pinyin), GetParam().expected);
}

// Marks give tones 1 to 4 and no mark gives 5, and ü in any form becomes v. A combining macron
// counts like a precomposed mark, and with two marks the later one sets the tone. Capitals and
// characters outside pinyin, such as ?, pass through unchanged.
INSTANTIATE_TEST_SUITE_P(
    Cases, MandarinPinyinNormalizeTest,
    ::testing::Values(PinyinNormalizeCase{"umlautThirdTone", "n\u01DA", syl("nv", 3)},
                      PinyinNormalizeCase{"syllabicM", "\u1E3F", syl("m", 2)},
                      PinyinNormalizeCase{"noMarkIsNeutral", "ma", syl("ma", 5)},
                      PinyinNormalizeCase{"capitalKept", "H\u01CEo", syl("Hao", 3)},
                      PinyinNormalizeCase{"umlautWithMark", "l\u01DC", syl("lv", 4)},
                      PinyinNormalizeCase{"bareUmlautNeutral", "l\u00FC", syl("lv", 5)},
                      PinyinNormalizeCase{"decomposedMark", "zho\u0304ng", syl("zhong", 1)},
                      PinyinNormalizeCase{"laterMarkWins", "\u01CE\u00E0", syl("aa", 4)},
                      PinyinNormalizeCase{"foreignKept", "x\u00E9?", syl("xe?", 2)}),
    [](const auto& info) { return std::string(info.param.name); });

struct DigitFormCase {
    const char* name;
    std::string text;
    // nullopt here means parseDigitForm must reject the text.
    std::optional<Syllable> expected;
};
class MandarinDigitFormTest : public ::testing::TestWithParam<DigitFormCase> {};

TEST_P(MandarinDigitFormTest, parsesBaseAndToneDigit) {
    EXPECT_EQ(MandarinPinyinNormalizer::parseDigitForm(GetParam().text), GetParam().expected);
}

// A digit form needs a letter base followed by exactly one trailing digit from 1 to 5. The base is
// lowercased, and ü or v both become v. Zero, six, a missing or inner digit, a digit alone, tone
// marks and a hyphen all lead to rejection.
INSTANTIATE_TEST_SUITE_P(
    Cases, MandarinDigitFormTest,
    ::testing::Values(DigitFormCase{"upperCase", "ZHONG1", syl("zhong", 1)},
                      DigitFormCase{"vForUmlaut", "Lv4", syl("lv", 4)},
                      DigitFormCase{"umlaut", "l\u00FC4", syl("lv", 4)},
                      DigitFormCase{"umlautNu", "n\u00FC3", syl("nv", 3)},
                      DigitFormCase{"neutral", "ma5", syl("ma", 5)},
                      DigitFormCase{"toneZero", "zhong0", std::nullopt},
                      DigitFormCase{"toneSix", "zhong6", std::nullopt},
                      DigitFormCase{"noDigit", "zhong", std::nullopt},
                      DigitFormCase{"loneDigit", "3", std::nullopt},
                      DigitFormCase{"empty", "", std::nullopt},
                      DigitFormCase{"toneMarked", "zh\u014Dng1", std::nullopt},
                      DigitFormCase{"innerDigit", "zh2ong1", std::nullopt},
                      DigitFormCase{"hyphen", "a-b1", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// Shared by the erhua and neighbour-only sandhi suites: an input list and its expected spelled
// form.
struct ListCase {
    const char* name;
    Syllables input;
    std::string expected;
};

class MandarinErhuaTest : public ::testing::TestWithParam<ListCase> {};

TEST_P(MandarinErhuaTest, foldsErIntoThePreviousSyllable) {
    Syllables syllables = GetParam().input;
    MandarinErhua::merge(syllables);
    EXPECT_EQ(spelled(syllables), GetParam().expected);
}

// An er merges into the syllable before it unless that syllable is itself er or the er comes
// first, and the host keeps its tone. After a merge the walk moves past the pair, so a1 er5 er5
// gives a1r er5.
INSTANTIATE_TEST_SUITE_P(
    Cases, MandarinErhuaTest,
    ::testing::Values(ListCase{"merges", {syl("hua", 1), syl("er", 2)}, "hua1r"},
                      ListCase{"aloneStays", {syl("er", 2)}, "er2"},
                      ListCase{"empty", {}, ""},
                      ListCase{"erAfterErStays", {syl("er", 4), syl("er", 2)}, "er4 er2"},
                      ListCase{"walkSkipsMergedSyllable", {syl("a", 1), syl("er", 5), syl("er", 5)}, "a1r er5"},
                      ListCase{"twoMerges", {syl("hua", 1), syl("er", 5), syl("wan", 2), syl("er", 5)}, "hua1r wan2r"},
                      ListCase{"erFirstStays", {syl("er", 4), syl("zi", 5)}, "er4 zi5"}),
    [](const auto& info) { return std::string(info.param.name); });

class MandarinToneSandhiTest : public ::testing::TestWithParam<ListCase> {};

TEST_P(MandarinToneSandhiTest, changesTonesByNeighbours) {
    Syllables syllables = GetParam().input;
    MandarinToneSandhi::apply(syllables);
    EXPECT_EQ(spelled(syllables), GetParam().expected);
}

// bu4 becomes bu2 only before tone 4. yi1 becomes yi2 before tone 4 and yi4 before tone 1, but
// stays before a neutral tone. In a run of third tones every syllable except the last becomes 2,
// and any other tone ends the run.
INSTANTIATE_TEST_SUITE_P(
    Cases, MandarinToneSandhiTest,
    ::testing::Values(ListCase{"buBeforeFourth", {syl("bu", 4), syl("dui", 4)}, "bu2 dui4"},
                      ListCase{"buBeforeThird", {syl("bu", 4), syl("hao", 3)}, "bu4 hao3"},
                      ListCase{"yiBeforeFourth", {syl("yi", 1), syl("ding", 4)}, "yi2 ding4"},
                      ListCase{"yiBeforeFirst", {syl("yi", 1), syl("tian", 1)}, "yi4 tian1"},
                      ListCase{"yiBeforeNeutral", {syl("yi", 1), syl("ge", 5)}, "yi1 ge5"},
                      ListCase{"twoThirds", {syl("ni", 3), syl("hao", 3)}, "ni2 hao3"},
                      ListCase{"threeThirds", {syl("wo", 3), syl("hen", 3), syl("hao", 3)}, "wo2 hen2 hao3"},
                      ListCase{"runsCutByOtherTone",
                               {syl("wo", 3), syl("ye", 3), syl("shi", 4), syl("hen", 3), syl("hao", 3)},
                               "wo2 ye3 shi4 hen2 hao3"},
                      // Decided on the tones before the pass: yi1 sees the original yi1, not yi4.
                      ListCase{"yiYiUsesOriginalTones", {syl("yi", 1), syl("yi", 1), syl("ge", 4)}, "yi4 yi2 ge4"},
                      ListCase{"single", {syl("ni", 3)}, "ni3"}),
    [](const auto& info) { return std::string(info.param.name); });

// Adds word ranges as half-open begin/end syllable indices, with tags matched to words by
// position.
struct PosCase {
    const char* name;
    Syllables input;
    std::vector<MandarinToneSandhiPOS::WordRange> words;
    std::vector<std::string> tags;
    std::string expected;
};
class MandarinToneSandhiPOSTest : public ::testing::TestWithParam<PosCase> {};

TEST_P(MandarinToneSandhiPOSTest, usesWordsAndTags) {
    Syllables syllables = GetParam().input;
    MandarinToneSandhiPOS::apply(syllables, GetParam().words, GetParam().tags);
    EXPECT_EQ(spelled(syllables), GetParam().expected);
}

// bu tagged d between two v words stays bu4, and a numeral yi standing as its own m word stays
// yi1. Third-tone change needs at least one word and applies across word boundaries. Ranges
// outside the list are clipped, and a word with no tag acts untagged, so yi changes as in the
// plain pass.
INSTANTIATE_TEST_SUITE_P(
    Cases, MandarinToneSandhiPOSTest,
    ::testing::Values(
        PosCase{"aBuAKeepsBu", {syl("shi", 4), syl("bu", 4), syl("shi", 4)}, {{0, 1}, {1, 2}, {2, 3}}, {"v", "d", "v"},
                "shi4 bu4 shi4"},
        PosCase{"buBeforeFourth", {syl("bu", 4), syl("dui", 4)}, {{0, 2}}, {"v"}, "bu2 dui4"},
        PosCase{"loneNumeralYiKept", {syl("yi", 1), syl("ge", 4)}, {{0, 1}, {1, 2}}, {"m", "q"}, "yi1 ge4"},
        PosCase{"yiInsideWordChanges", {syl("yi", 1), syl("ding", 4)}, {{0, 2}}, {"d"}, "yi2 ding4"},
        PosCase{"boundaryThirds", {syl("ni", 3), syl("hao", 3)}, {{0, 1}, {1, 2}}, {"r", "a"}, "ni2 hao3"},
        PosCase{"withinWordRun", {syl("wo", 3), syl("hen", 3), syl("hao", 3)}, {{0, 3}}, {"x"}, "wo2 hen2 hao3"},
        PosCase{"noWordsNoThirdToneChange", {syl("ni", 3), syl("hao", 3)}, {}, {}, "ni3 hao3"},
        PosCase{"rangesOutsideAreClipped", {syl("ni", 3), syl("hao", 3)}, {{-4, 1}, {1, 99}}, {"r"}, "ni2 hao3"},
        PosCase{"missingTagIsNone", {syl("yi", 1), syl("ge", 4)}, {{0, 1}, {1, 2}}, {}, "yi2 ge4"}),
    [](const auto& info) { return std::string(info.param.name); });

// expected holds encode's output, or nullopt when the syllable has no spelling.
struct EncodeCase {
    const char* name;
    std::string base;
    int tone;
    bool erhua;
    std::optional<std::string> expected;
};
class MandarinBopomofoEncodeTest : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(MandarinBopomofoEncodeTest, spellsSyllables) {
    EXPECT_EQ(MandarinBopomofoMap::encode(GetParam().base, GetParam().tone, GetParam().erhua), GetParam().expected);
}

// Zero-initial syllables such as yuan and wo give the final alone, while yi gives ㄧ. Retroflex and
// sibilant initials take different apical finals, and liu, dui and chun use expanded finals. u
// after j, q, x reads as the palatal final, erhua inserts ㄦ before the digit, and tone 0 drops the
// digit. ng, hm and empty input give nullopt.
INSTANTIATE_TEST_SUITE_P(
    Cases, MandarinBopomofoEncodeTest,
    ::testing::Values(EncodeCase{"zhong", "zhong", 1, false, "ㄓ中1"}, EncodeCase{"lv", "lv", 4, false, "ㄌㄩ4"},
                      EncodeCase{"shiApical", "shi", 4, false, "ㄕ十4"}, EncodeCase{"ziApical", "zi", 3, false, "ㄗㄭ3"},
                      EncodeCase{"yuanZeroInitial", "yuan", 2, false, "元2"},
                      EncodeCase{"liuExpanded", "liu", 2, false, "ㄌ又2"}, EncodeCase{"junPalatal", "jun", 1, false, "ㄐ云1"},
                      EncodeCase{"xuePalatal", "xue", 2, false, "ㄒ月2"}, EncodeCase{"quanPalatal", "quan", 2, false, "ㄑ元2"},
                      EncodeCase{"huaErhua", "hua", 1, true, "ㄏ穵ㄦ1"}, EncodeCase{"er", "er", 2, false, "ㄦ2"},
                      EncodeCase{"initialOnly", "n", 2, false, "ㄋ2"}, EncodeCase{"ng", "ng", 2, false, std::nullopt},
                      EncodeCase{"hm", "hm", 5, false, std::nullopt}, EncodeCase{"empty", "", 1, false, std::nullopt},
                      EncodeCase{"yi", "yi", 1, false, "ㄧ1"}, EncodeCase{"wo", "wo", 3, false, "我3"},
                      EncodeCase{"toneZeroNoDigit", "zhi", 0, false, "ㄓ十"},
                      EncodeCase{"duiExpanded", "dui", 4, false, "ㄉ为4"},
                      EncodeCase{"chunExpanded", "chun", 1, false, "ㄔ文1"},
                      EncodeCase{"riApical", "ri", 4, false, "ㄖ十4"}, EncodeCase{"ciApical", "ci", 2, false, "ㄘㄭ2"},
                      EncodeCase{"jiStaysI", "ji", 1, false, "ㄐㄧ1"}),
    [](const auto& info) { return std::string(info.param.name); });

// Pins 21 initials, 38 finals and 15 punctuation marks. The loop requires every listed initial to
// have a map entry, so the two initial tables must change together.
TEST(MandarinBopomofoMapTest, tablesHoldTheirSizes) {
    EXPECT_EQ(MandarinBopomofoMap::initials().size(), 21u);
    EXPECT_EQ(MandarinBopomofoMap::initialMap().size(), 21u);
    EXPECT_EQ(MandarinBopomofoMap::finalMap().size(), 38u);
    EXPECT_EQ(MandarinBopomofoMap::allowedPunctuation().size(), 15u);
    for (const std::string& initial : MandarinBopomofoMap::initials()) {
        EXPECT_TRUE(MandarinBopomofoMap::initialMap().contains(initial)) << initial;
    }
}

}  // namespace
}  // namespace sonalith
