/*
 * Checks the fixed tables behind the Kokoro variants, the seven model stages and the shared
 * constants. It covers the order of cases, their raw names, each variant's repository and default
 * voice, and each stage's bundle. It also checks that related limits and file names agree with
 * each other. Every test compares against literal rows, so renaming a case or reordering the chain
 * fails here.
 */
#include "Sonalith/TTS/KokoroAne/KokoroAneVariant.hpp"

#include <gtest/gtest.h>

#include <unordered_set>

#include "Sonalith/ModelNames.hpp"
#include "Sonalith/TTS/KokoroAne/KokoroAneConstants.hpp"
#include "Sonalith/TTS/KokoroAne/KokoroAneStage.hpp"
#include "Sonalith/TTS/TtsConstants.hpp"

namespace sonalith {
namespace {

// One expected variant, listed in the order allCases() must return.
struct VariantRow {
    KokoroAneVariant variant;
    const char* rawValue;
    Repo repo;
    const char* defaultVoice;
    bool useVoicesSubdir;
};

TEST(KokoroAneVariantTest, casesInOrderWithTheirRepositoriesAndVoices) {
    const std::vector<VariantRow> rows{
        {KokoroAneVariant::english, "english", Repo::kokoroAne, "af_heart", false},
        {KokoroAneVariant::mandarin, "mandarin", Repo::kokoroAneZh, "zf_001", true},
        {KokoroAneVariant::japanese, "japanese", Repo::kokoroAneJa, "jf_alpha", true},
    };
    // The count is checked first, so the loop below can index allCases() in step with rows.
    ASSERT_EQ(KokoroAneVariant::allCases().size(), rows.size());
    for (size_t index = 0; index < rows.size(); ++index) {
        const VariantRow& row = rows[index];
        SCOPED_TRACE(row.rawValue);
        EXPECT_EQ(KokoroAneVariant::allCases()[index], row.variant);
        EXPECT_EQ(row.variant.rawValue(), row.rawValue);
        EXPECT_EQ(row.variant.repo(), row.repo);
        EXPECT_EQ(row.variant.defaultVoice(), row.defaultVoice);
        EXPECT_EQ(row.variant.useVoicesSubdir(), row.useVoicesSubdir);
        EXPECT_EQ(KokoroAneVariant::fromRawValue(row.rawValue), row.variant);
    }
    // fromRawValue matches exactly: a capital letter, an empty string or a trailing space gives no
    // variant.
    EXPECT_EQ(KokoroAneVariant::fromRawValue("English"), std::nullopt);
    EXPECT_EQ(KokoroAneVariant::fromRawValue(""), std::nullopt);
    EXPECT_EQ(KokoroAneVariant::fromRawValue("english "), std::nullopt);
    // The voice recommended for TTS in general must be the English default, af_heart.
    EXPECT_EQ(TtsConstants::recommendedVoice, KokoroAneVariant(KokoroAneVariant::english).defaultVoice());
}

TEST(KokoroAneStageTest, stagesInChainOrderWithTheirBundles) {
    const std::vector<std::pair<const char*, const char*>> rows{
        {"albert", "KokoroAlbert.mlmodelc"},     {"postAlbert", "KokoroPostAlbert.mlmodelc"},
        {"alignment", "KokoroAlignment.mlmodelc"}, {"prosody", "KokoroProsody.mlmodelc"},
        {"noise", "KokoroNoise_v2.mlmodelc"},    {"vocoder", "KokoroVocoder.mlmodelc"},
        {"tail", "KokoroTail.mlmodelc"},
    };
    ASSERT_EQ(KokoroAneStage::allCases().size(), rows.size());
    // Bundle names are gathered into a set so they can be compared, in any order, with ModelNames'
    // list of required models.
    std::set<std::string> bundles;
    for (size_t index = 0; index < rows.size(); ++index) {
        const KokoroAneStage stage = KokoroAneStage::allCases()[index];
        EXPECT_EQ(stage.rawValue(), rows[index].first);
        EXPECT_EQ(stage.bundleName(), rows[index].second);
        EXPECT_EQ(KokoroAneStage::fromRawValue(rows[index].first), stage);
        bundles.emplace(stage.bundleName());
    }
    // Only the exact stage names parse; a capitalised name or a bundle name does not.
    EXPECT_EQ(KokoroAneStage::fromRawValue("PostAlbert"), std::nullopt);
    EXPECT_EQ(KokoroAneStage::fromRawValue("KokoroTail.mlmodelc"), std::nullopt);
    const auto& required = ModelNames::KokoroAne::requiredCoreMLModels();
    EXPECT_EQ(bundles, std::set<std::string>(required.begin(), required.end()));
}

TEST(KokoroAneConstantsTest, limitsAgreeWithEachOther) {
    using namespace KokoroAneConstants;
    EXPECT_EQ(sampleRate, 24000);
    // Two more input tokens than phonemes make room for the boundary id at each end, and bos and
    // eos are both 0.
    EXPECT_EQ(maxInputTokens, maxPhonemeLength + 2);
    // One voice-pack row per phoneme count. With 510 phonemes and 256 columns that is 130560
    // floats, the size the voice-pack loader accepts.
    EXPECT_EQ(voicePackRows, maxPhonemeLength);
    EXPECT_EQ(voicePackCols, 256);
    EXPECT_EQ(maxAcousticFrames, 2000);
    EXPECT_EQ(bosTokenId, 0);
    EXPECT_EQ(eosTokenId, 0);
    EXPECT_EQ(defaultSpeed, 1.0f);
    EXPECT_EQ(g2pRemoteRepo, Repo(Repo::kokoroAneZh).remotePath());
    // Each local asset name must equal its remote name, so the two cannot drift apart.
    EXPECT_EQ(g2pPinyinSingleFile, g2pPinyinSingleRemoteFile);
    EXPECT_EQ(g2pPinyinPhrasesFile, g2pPinyinPhrasesRemoteFile);
    EXPECT_EQ(jiebaHmmStartFile, jiebaHmmStartRemoteFile);
    EXPECT_EQ(jiebaHmmTransFile, jiebaHmmTransRemoteFile);
    EXPECT_EQ(jiebaHmmEmitFile, jiebaHmmEmitRemoteFile);
    EXPECT_EQ(g2pwVocabFile, g2pwVocabRemoteFile);
    EXPECT_EQ(g2pwPolyphonicCharsFile, g2pwPolyphonicCharsRemoteFile);
    // The g2pw model path is its subfolder and its bundle joined with a slash.
    EXPECT_EQ(std::string(g2pwSubdir) + "/" + std::string(g2pwModelBundle), ModelNames::KokoroAne::g2pwModelZh);
}

}  // namespace
}  // namespace sonalith
