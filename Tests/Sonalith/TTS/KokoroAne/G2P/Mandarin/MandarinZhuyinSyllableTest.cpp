/*
 * Parses single bopomofo labels back into pinyin syllables with MandarinZhuyinSyllable::parse,
 * then spells each result with MandarinBopomofoMap::encode. One case therefore checks both the
 * read-back base, tone and erhua flag and that the label yields the same phonemes as the
 * dictionary route.
 */
#include "Sonalith/TTS/KokoroAne/G2P/Mandarin/MandarinZhuyinSyllable.hpp"

#include "Sonalith/TTS/KokoroAne/G2P/Mandarin/MandarinBopomofoMap.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace sonalith {
namespace {

using Syllable = MandarinPinyinNormalizer::Syllable;

struct ZhuyinCase {
    const char* name;
    std::string label;
    std::optional<Syllable> syllable;
    std::string phonemes;  // what the dictionary path writes for the same reading
};

class MandarinZhuyinSyllableTest : public ::testing::TestWithParam<ZhuyinCase> {};

TEST_P(MandarinZhuyinSyllableTest, readsLabelsBackIntoPinyin) {
    const std::optional<Syllable> syllable = MandarinZhuyinSyllable::parse(GetParam().label);
    EXPECT_EQ(syllable, GetParam().syllable);
    // A rejected label has nothing to encode, so its phonemes field stays empty and is never
    // checked.
    if (!syllable) return;
    EXPECT_EQ(MandarinBopomofoMap::encode(syllable->base, syllable->tone, syllable->erhua), GetParam().phonemes);
}

// No mark means tone 1, and ˙ means 5 whether it comes first or last, but ˊ in the middle fails. A
// retroflex or sibilant initial alone takes the apical i, while ㄒ alone fails. Leading ㄧ ㄨ ㄩ
// become y or w forms. ㄩ after l stays v but after j or q spells as u or io. Contracted finals
// give diu and gui, and a trailing ㄦ sets erhua. Empty, mark-only, out-of-order or pinyin labels
// give nullopt.
INSTANTIATE_TEST_SUITE_P(
    Labels, MandarinZhuyinSyllableTest,
    ::testing::Values(
        ZhuyinCase{"medialAndFinal", "ㄒㄧㄥˊ", Syllable{"xing", 2, false}, "ㄒ应2"},
        ZhuyinCase{"simpleFinal", "ㄏㄤˊ", Syllable{"hang", 2, false}, "ㄏㄤ2"},
        ZhuyinCase{"firstToneHasNoMark", "ㄏㄠ", Syllable{"hao", 1, false}, "ㄏㄠ1"},
        ZhuyinCase{"apicalAfterRetroflex", "ㄓˋ", Syllable{"zhi", 4, false}, "ㄓ十4"},
        ZhuyinCase{"apicalAfterSibilant", "ㄙ", Syllable{"si", 1, false}, "ㄙㄭ1"},
        ZhuyinCase{"zeroInitialI", "ㄧ", Syllable{"yi", 1, false}, "ㄧ1"},
        ZhuyinCase{"zeroInitialU", "ㄨㄥ", Syllable{"weng", 1, false}, "瓮1"},
        ZhuyinCase{"zeroInitialUmlaut", "ㄩㄝˋ", Syllable{"yue", 4, false}, "月4"},
        ZhuyinCase{"umlautAfterL", "ㄌㄩˇ", Syllable{"lv", 3, false}, "ㄌㄩ3"},
        ZhuyinCase{"umlautAfterJ", "ㄐㄩㄢ", Syllable{"juan", 1, false}, "ㄐ元1"},
        ZhuyinCase{"iongAfterQ", "ㄑㄩㄥˊ", Syllable{"qiong", 2, false}, "ㄑ用2"},
        ZhuyinCase{"ongAfterInitial", "ㄓㄨㄥˋ", Syllable{"zhong", 4, false}, "ㄓ中4"},
        ZhuyinCase{"contractedIou", "ㄉㄧㄡ", Syllable{"diu", 1, false}, "ㄉ又1"},
        ZhuyinCase{"contractedUei", "ㄍㄨㄟˋ", Syllable{"gui", 4, false}, "ㄍ为4"},
        ZhuyinCase{"neutralDotLast", "ㄇㄚ˙", Syllable{"ma", 5, false}, "ㄇㄚ5"},
        ZhuyinCase{"neutralDotFirst", "˙ㄇㄚ", Syllable{"ma", 5, false}, "ㄇㄚ5"},
        ZhuyinCase{"er", "ㄦˊ", Syllable{"er", 2, false}, "ㄦ2"},
        ZhuyinCase{"erhua", "ㄏㄨㄚㄦ", Syllable{"hua", 1, true}, "ㄏ穵ㄦ1"},
        ZhuyinCase{"erhuaAfterApical", "ㄕㄦˋ", Syllable{"shi", 4, true}, "ㄕ十ㄦ4"},
        ZhuyinCase{"empty", "", std::nullopt, ""},
        ZhuyinCase{"markOnly", "ˊ", std::nullopt, ""},
        ZhuyinCase{"initialWithoutFinal", "ㄒ", std::nullopt, ""},
        ZhuyinCase{"lettersOutOfOrder", "ㄚㄒ", std::nullopt, ""},
        ZhuyinCase{"pinyin", "xing2", std::nullopt, ""},
        ZhuyinCase{"markInTheMiddle", "ㄒˊㄧㄥ", std::nullopt, ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sonalith
