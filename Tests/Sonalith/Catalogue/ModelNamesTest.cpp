/*
 * Pins the model file names each repository needs. A parameterised table maps a repository and an
 * optional variant string to the exact NameSet that getRequiredModelNames returns; shared sets and
 * helpers build the larger expectations. The remaining tests check the per-family helpers for
 * Parakeet, the unified encoders, Sortformer, LS-EEND, PocketTTS, StyleTTS2 and Supertonic3,
 * including raw-value parsing that is case-sensitive and refuses out-of-range steps.
 */
#include "Sonalith/ModelNames.hpp"

#include "Sonalith/Diarizer/Sortformer/SortformerConfig.hpp"

#include <gtest/gtest.h>

namespace sonalith {
namespace {

using ModelNames::NameSet;
using ModelNames::getRequiredModelNames;

// One table row: a test name, the repository, the variant string or none, and the full expected
// set. The comparison is exact, so an extra or a missing name fails.
struct RequiredCase {
    const char* name;
    Repo repo;
    std::optional<std::string> variant;
    NameSet expected;
};

class RequiredModelNamesTest : public ::testing::TestWithParam<RequiredCase> {};

// Every row goes through the same call with its variant, so a variant a repository does not know
// shows up as whatever fallback set it returns.
TEST_P(RequiredModelNamesTest, namesTheFilesTheFolderMustHold) {
    EXPECT_EQ(getRequiredModelNames(GetParam().repo, GetParam().variant), GetParam().expected);
}

// Parakeet v3 with the int8 encoder. The same set is expected for no variant and for the
// upper-case "INT4".
const NameSet kAsrV3Int8 = {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecisionv3.mlmodelc"};
// The CTC repositories ignore the variant, so "anything" gives the same two files.
const NameSet kCtc = {"MelSpectrogram.mlmodelc", "AudioEncoder.mlmodelc"};
// Expected unchanged for all three EOU repositories.
const NameSet kEou = {"streaming_encoder.mlmodelc", "decoder.mlmodelc", "joint_decision.mlmodelc", "vocab.json"};
// Shared by the 2240, 1120 and 560 Nemotron streaming repositories. Their encoder sits in an
// encoder subfolder.
const NameSet kNemotron = {"preprocessor.mlmodelc", "encoder/encoder_int8.mlmodelc", "decoder.mlmodelc", "joint.mlmodelc",
                           "decoder_joint.mlmodelc", "tokenizer.json", "metadata.json"};
// Files every unified variant needs. The offline variants add one encoder file on top, while no
// variant and "streaming" add none.
const NameSet kUnifiedBase = {"parakeet_unified_decoder.mlmodelc", "parakeet_unified_joint_decision_single_step.mlmodelc",
                              "vocab.json", "metadata.json"};
// Stages common to the English, Chinese and Japanese Kokoro ANE repositories; each adds its own
// vocabulary and voice files.
const NameSet kKokoroStages = {"KokoroAlbert.mlmodelc", "KokoroPostAlbert.mlmodelc", "KokoroAlignment.mlmodelc",
                               "KokoroProsody.mlmodelc", "KokoroNoise_v2.mlmodelc", "KokoroVocoder.mlmodelc",
                               "KokoroTail.mlmodelc"};
// Every fp16 Sortformer bundle, expected when no variant is named. A variant path is returned on
// its own, unchanged.
const NameSet kSortformerAll = {"v3/fp16/Sortformer_v2.mlmodelc", "v3/fp16/Sortformer_v2.1.mlmodelc",
                                "v3/fp16/SortformerNvidiaLow_v2.mlmodelc", "v3/fp16/SortformerNvidiaLow_v2.1.mlmodelc",
                                "v3/fp16/SortformerNvidiaHigh_v2.mlmodelc", "v3/fp16/SortformerNvidiaHigh_v2.1.mlmodelc",
                                "v3/fp16/SortformerEfficient_v2.1.mlmodelc"};
// StyleTTS2 files needed without a variant. "all" adds the 64, 128 and 256 bucket files, while
// "t128" asks for only that bucket's two files.
const NameSet kStyleRequired = {"text_encoder_fp16.mlmodelc", "bert_fp16.mlmodelc", "ref_encoder_fp16.mlmodelc",
                                "fused_diffusion_sampler_fp16.mlmodelc", "duration_predictor_fp16.mlmodelc",
                                "fused_f0n_har_source.mlmodelc", "decoder_pre_fp16.mlmodelc", "decoder_upsample_fp16.mlmodelc"};

// Takes base by value, so the shared constants are never changed.
NameSet plus(NameSet base, const NameSet& more) {
    base.insert(more.begin(), more.end());
    return base;
}

// Builds the LS-EEND file names for four variants at five step sizes, 20 in all. For example, ami
// at 100ms gives "100ms/ls_eend_ami_100ms.mlmodelc". The LS-EEND rows without a variant expect
// this whole set.
NameSet lseendAll() {
    NameSet set;
    for (const char* variant : {"ami", "ch", "dih2", "dih3"}) {
        for (const char* step : {"100ms", "200ms", "300ms", "400ms", "500ms"}) {
            set.insert(std::string(step) + "/ls_eend_" + variant + "_" + step + ".mlmodelc");
        }
    }
    return set;
}

// Rows worth noting: SenseVoice picks its encoder by variant, with "fp16" giving the default file.
// The diarizer's "offline" switches to a different file set, and plain Kokoro is the G2P set. A
// Supertonic3 variant replaces VectorEstimator with files under VectorEstimatorVariants: three
// sized ones for ane-int8 and one for dyn-int8.
INSTANTIATE_TEST_SUITE_P(
    EveryRepository, RequiredModelNamesTest,
    ::testing::Values(
        RequiredCase{"vad", Repo::vad, std::nullopt, {"silero-vad-unified-256ms-v6.2.1.mlmodelc"}},
        RequiredCase{"parakeetV3", Repo::parakeetV3, std::nullopt, kAsrV3Int8},
        RequiredCase{"parakeetV3Int4", Repo::parakeetV3, "int4",
                     {"Preprocessor.mlmodelc", "EncoderInt4.mlmodelc", "Decoder.mlmodelc", "JointDecisionv3.mlmodelc"}},
        RequiredCase{"parakeetV3UpperInt4", Repo::parakeetV3, "INT4", kAsrV3Int8},
        RequiredCase{"parakeetV2", Repo::parakeetV2, std::nullopt,
                     {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecision.mlmodelc"}},
        RequiredCase{"parakeetCtc110m", Repo::parakeetCtc110m, std::nullopt, kCtc},
        RequiredCase{"parakeetCtc06b", Repo::parakeetCtc06b, "anything", kCtc},
        RequiredCase{"senseVoice", Repo::senseVoiceSmall, std::nullopt, {"SenseVoicePreprocessor.mlmodelc", "SenseVoiceSmall.mlmodelc"}},
        RequiredCase{"senseVoiceInt8", Repo::senseVoiceSmall, "int8", {"SenseVoicePreprocessor.mlmodelc", "SenseVoiceSmall_int8.mlmodelc"}},
        RequiredCase{"senseVoiceFp32", Repo::senseVoiceSmall, "fp32", {"SenseVoicePreprocessor.mlmodelc", "SenseVoiceSmall_fp32.mlmodelc"}},
        RequiredCase{"senseVoiceOther", Repo::senseVoiceSmall, "fp16", {"SenseVoicePreprocessor.mlmodelc", "SenseVoiceSmall.mlmodelc"}},
        RequiredCase{"paraformer", Repo::paraformerLargeZh, std::nullopt,
                     {"ParaformerPreprocessor.mlmodelc", "ParaformerEncoder.mlmodelc", "ParaformerEncoder_int8.mlmodelc",
                      "ParaformerCifAlphas.mlmodelc", "ParaformerDecoder.mlmodelc", "ParaformerDecoder_int8.mlmodelc"}},
        RequiredCase{"parakeetJa", Repo::parakeetJa, std::nullopt,
                     {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoderv2.mlmodelc", "Jointerv2.mlmodelc"}},
        RequiredCase{"eou160", Repo::parakeetEou160, std::nullopt, kEou},
        RequiredCase{"eou320", Repo::parakeetEou320, std::nullopt, kEou},
        RequiredCase{"eou1280", Repo::parakeetEou1280, std::nullopt, kEou},
        RequiredCase{"nemotron2240", Repo::nemotronStreaming2240, std::nullopt, kNemotron},
        RequiredCase{"nemotron1120", Repo::nemotronStreaming1120, std::nullopt, kNemotron},
        RequiredCase{"nemotron560", Repo::nemotronStreaming560, std::nullopt, kNemotron},
        RequiredCase{"unified", Repo::parakeetUnified, std::nullopt, kUnifiedBase},
        RequiredCase{"unifiedStreaming", Repo::parakeetUnified, "streaming", kUnifiedBase},
        RequiredCase{"unifiedOffline", Repo::parakeetUnified, "offline",
                     plus(kUnifiedBase, {"parakeet_unified_encoder_int8.mlmodelc"})},
        RequiredCase{"unifiedOfflineFp16", Repo::parakeetUnified, "offline-fp16",
                     plus(kUnifiedBase, {"parakeet_unified_encoder.mlmodelc"})},
        RequiredCase{"nemotronMultilingual", Repo::nemotronMultilingual, std::nullopt,
                     {"preprocessor.mlmodelc", "encoder.mlmodelc", "decoder.mlmodelc", "joint.mlmodelc",
                      "decoder_joint.mlmodelc", "decoder_joint_noencproj.mlmodelc", "joint_noencproj_batched.mlmodelc"}},
        RequiredCase{"diarizer", Repo::diarizer, std::nullopt, {"pyannote_segmentation.mlmodelc", "wespeaker_v2.mlmodelc"}},
        RequiredCase{"diarizerOffline", Repo::diarizer, "offline",
                     {"Segmentation.mlmodelc", "FBank.mlmodelc", "Embedding.mlmodelc", "PldaRho.mlmodelc", "plda-parameters.json"}},
        RequiredCase{"kokoroIsTheG2PSet", Repo::kokoro, std::nullopt, {"G2PEncoder.mlmodelc", "G2PDecoder.mlmodelc", "g2p_vocab.json"}},
        RequiredCase{"kokoroAne", Repo::kokoroAne, std::nullopt, plus(kKokoroStages, {"vocab.json", "af_heart.bin"})},
        RequiredCase{"kokoroAneZh", Repo::kokoroAneZh, std::nullopt,
                     plus(kKokoroStages, {"vocab.json", "voices/zf_001.bin", "g2pw/g2pw.mlmodelc"})},
        RequiredCase{"kokoroAneJa", Repo::kokoroAneJa, std::nullopt, plus(kKokoroStages, {"vocab.json", "voices/jf_alpha.bin"})},
        RequiredCase{"sortformer", Repo::sortformer, std::nullopt, kSortformerAll},
        RequiredCase{"sortformerVariantUnchanged", Repo::sortformer, "v3/palettized/Sortformer_v2.mlmodelc",
                     {"v3/palettized/Sortformer_v2.mlmodelc"}},
        RequiredCase{"lseendAmi", Repo::lseendAmi, std::nullopt, lseendAll()},
        RequiredCase{"lseendCallHome", Repo::lseendCallHome, std::nullopt, lseendAll()},
        RequiredCase{"lseendDihard2", Repo::lseendDihard2, std::nullopt, lseendAll()},
        RequiredCase{"lseendDihard3Variant", Repo::lseendDihard3, "ls_eend_ami_100ms", {"ls_eend_ami_100ms.mlmodelc"}},
        RequiredCase{"pocketTts", Repo::pocketTts, std::nullopt,
                     {"cond_prefill.mlmodelc", "flowlm_step.mlmodelc", "flow_decoder_fused.mlmodelc", "mimi_decoder.mlmodelc", "constants_bin"}},
        RequiredCase{"multilingualG2p", Repo::multilingualG2p, std::nullopt,
                     {"MultilingualG2PEncoder.mlmodelc", "MultilingualG2PDecoder.mlmodelc"}},
        RequiredCase{"tdtCtc110m", Repo::parakeetTdtCtc110m, std::nullopt,
                     {"Preprocessor.mlmodelc", "Decoder.mlmodelc", "JointDecision.mlmodelc"}},
        RequiredCase{"cohere", Repo::cohereTranscribeCoreml, std::nullopt,
                     {"cohere_encoder.mlmodelc", "cohere_decoder_cache_external_v2.mlmodelc", "vocab.json"}},
        RequiredCase{"styletts2", Repo::styletts2, std::nullopt, kStyleRequired},
        RequiredCase{"styletts2All", Repo::styletts2, "all",
                     plus(kStyleRequired, {"bert_fp16_t64.mlmodelc", "bert_fp16_t128.mlmodelc", "bert_fp16_t256.mlmodelc",
                                           "fused_diffusion_sampler_fp16_t64.mlmodelc", "fused_diffusion_sampler_fp16_t128.mlmodelc",
                                           "fused_diffusion_sampler_fp16_t256.mlmodelc"})},
        RequiredCase{"styletts2T128", Repo::styletts2, "t128", {"bert_fp16_t128.mlmodelc", "fused_diffusion_sampler_fp16_t128.mlmodelc"}},
        RequiredCase{"supertonic3", Repo::supertonic3, std::nullopt,
                     {"TextEncoder.mlmodelc", "DurationPredictor.mlmodelc", "Vocoder.mlmodelc", "tts.json",
                      "unicode_indexer.json", "VectorEstimator.mlmodelc"}},
        RequiredCase{"supertonic3Ane", Repo::supertonic3, "ane-int8",
                     {"TextEncoder.mlmodelc", "DurationPredictor.mlmodelc", "Vocoder.mlmodelc", "tts.json", "unicode_indexer.json",
                      "VectorEstimatorVariants/VectorEstimator_L128_int8.mlmodelc",
                      "VectorEstimatorVariants/VectorEstimator_L256_int8.mlmodelc",
                      "VectorEstimatorVariants/VectorEstimator_L512_int8.mlmodelc"}},
        RequiredCase{"supertonic3Dyn", Repo::supertonic3, "dyn-int8",
                     {"TextEncoder.mlmodelc", "DurationPredictor.mlmodelc", "Vocoder.mlmodelc", "tts.json", "unicode_indexer.json",
                      "VectorEstimatorVariants/VectorEstimator_int8.mlmodelc"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Walks Repo::allCases(): with no variant, each repository must name at least one file, and a
// failure prints its raw value.
TEST(RequiredModelNamesTest, everyRepositoryRequiresSomething) {
    for (Repo repo : Repo::allCases()) EXPECT_FALSE(getRequiredModelNames(repo, std::nullopt).empty()) << repo.rawValue();
}

// Raw values are exact, so "int4" parses but "Int4" does not. The int8 encoder keeps the plain
// Encoder.mlmodelc name.
TEST(ModelNamesTest, parakeetEncoderPrecisionRawValues) {
    EXPECT_EQ(parakeetEncoderPrecisionFromRawValue("int4"), ParakeetEncoderPrecision::int4);
    EXPECT_EQ(parakeetEncoderPrecisionFromRawValue("Int4"), std::nullopt);
    EXPECT_EQ(encoderFileName(ParakeetEncoderPrecision::int8), "Encoder.mlmodelc");
    EXPECT_EQ(rawValue(ParakeetEncoderPrecision::int8), "int8");
}

// Both streaming encoder files are compared with their named constants for the "70_13_13"
// configuration. The fp16 offline encoder has no precision suffix.
TEST(ModelNamesTest, unifiedEncoderFiles) {
    using namespace ModelNames::ParakeetUnified;
    EXPECT_EQ(streamingEncoderFile(UnifiedEncoderPrecision::int8, "70_13_13"), streamingEncoderInt8File);
    EXPECT_EQ(streamingEncoderFile(UnifiedEncoderPrecision::fp16, "70_13_13"), streamingEncoderFp16File);
    EXPECT_EQ(offlineEncoderFile(UnifiedEncoderPrecision::fp16), "parakeet_unified_encoder.mlmodelc");
}

// Checks a palettized file path, the default variant against the default bundle, the offline
// bundle, and raw-value parsing that refuses "int8". It also checks compatibility: each variant
// accepts its default configuration, and fastV2 accepts fastV2_1 and a bare chunk setup of 7, 0
// and 7 but not balancedV2. A config whose model variant is cleared maps to no bundle.
TEST(ModelNamesTest, sortformerFileNamesAndPresets) {
    using namespace ModelNames::Sortformer;
    EXPECT_EQ(fileName(Variant::highContextV2, ModelPrecision::palettized), "v3/palettized/SortformerNvidiaHigh_v2.mlmodelc");
    EXPECT_EQ(fileName(defaultVariant), defaultBundle);
    EXPECT_EQ(offlineBundle(ModelPrecision::fp16), "v3/fp16/SortformerOffline_v2.1.mlmodelc");
    EXPECT_EQ(modelPrecisionFromRawValue("palettized"), ModelPrecision::palettized);
    EXPECT_EQ(modelPrecisionFromRawValue("int8"), std::nullopt);
    for (Variant variant : allVariants) {
        EXPECT_EQ(defaultConfiguration(variant).modelVariant, variant);
        EXPECT_TRUE(isCompatible(variant, defaultConfiguration(variant)));
    }
    EXPECT_TRUE(isCompatible(Variant::fastV2, SortformerConfig::fastV2_1()));
    EXPECT_FALSE(isCompatible(Variant::fastV2, SortformerConfig::balancedV2()));
    EXPECT_TRUE(isCompatible(Variant::fastV2, SortformerConfig{.chunkLen = 7, .chunkLeftContext = 0, .chunkRightContext = 7}));
    SortformerConfig noVariant;
    noVariant.modelVariant.reset();
    EXPECT_EQ(bundle(noVariant), std::nullopt);
    EXPECT_EQ(bundle(SortformerConfig::efficientV2_1()), "v3/fp16/SortformerEfficient_v2.1.mlmodelc");
}

// Names use short variant tags, such as ch for CallHome, and files sit in a folder named after the
// step. Step raw values 0 and 6 are refused while 3 means 300ms, and requiredModels holds 4
// variants times 5 steps, 20 files.
TEST(ModelNamesTest, lseendNamesAndSteps) {
    using namespace ModelNames::LSEEND;
    EXPECT_EQ(name(Variant::ami, StepSize::step100ms), "ls_eend_ami_100ms");
    EXPECT_EQ(fileName(Variant::callhome, StepSize::step300ms), "300ms/ls_eend_ch_300ms.mlmodelc");
    EXPECT_EQ(defaultBundle(), std::vector<std::string>{"100ms/ls_eend_dih3_100ms.mlmodelc"});
    EXPECT_EQ(stepSizeFromRawValue(0), std::nullopt);
    EXPECT_EQ(stepSizeFromRawValue(6), std::nullopt);
    EXPECT_EQ(stepSizeFromRawValue(3), StepSize::step300ms);
    EXPECT_EQ(repo(Variant::dihard2), Repo(Repo::lseendDihard2));
    EXPECT_EQ(requiredModels().size(), 20u);
}

// int8 switches the flow step to its v2 file. The ane placement swaps in _ane prefill and step
// models. aneState replaces cond_prefill, flowlm_step and flow_decoder_fused with a single
// pocket_state model beside the decoder and constants.
TEST(ModelNamesTest, pocketTtsPlacements) {
    using namespace ModelNames::PocketTTS;
    EXPECT_EQ(flowlmStepFile(PocketTtsPrecision::int8), "flowlm_stepv2.mlmodelc");
    EXPECT_EQ(requiredModels(PocketTtsPrecision::int8, PocketTtsModelPlacement::ane),
              (NameSet{"cond_prefill_ane.mlmodelc", "flowlm_step_ane.mlmodelc", "flow_decoder_fused.mlmodelc",
                       "mimi_decoder.mlmodelc", "constants_bin"}));
    EXPECT_EQ(requiredModels(PocketTtsPrecision::fp16, PocketTtsModelPlacement::aneState),
              (NameSet{"pocket_state.mlmodelc", "mimi_decoder.mlmodelc", "constants_bin"}));
    EXPECT_TRUE(requiredModels(PocketTtsPrecision::int8).contains("flowlm_stepv2.mlmodelc"));
}

// A StyleTTS2 length of 100 gives no bucket models. Supertonic3 names put the length after L and
// the precision last, and a missing precision drops the suffix. With no arguments the file is the
// plain VectorEstimator, and requiredFiles is the models plus the companion files. The Japanese
// Parakeet vocabulary has its own file name.
TEST(ModelNamesTest, styleAndSupertonicHelpers) {
    EXPECT_TRUE(ModelNames::StyleTTS2::bucketModels(100).empty());
    using namespace ModelNames::Supertonic3;
    EXPECT_EQ(vectorEstimatorName("int8", 256), "VectorEstimator_L256_int8");
    EXPECT_EQ(vectorEstimatorFile(std::nullopt, 128), "VectorEstimatorVariants/VectorEstimator_L128.mlmodelc");
    EXPECT_EQ(vectorEstimatorFile(), "VectorEstimator.mlmodelc");
    EXPECT_EQ(requiredFiles(), plus(requiredModels(), companionFiles()));
    EXPECT_EQ(ModelNames::ASR::vocabulary(Repo::parakeetJa), "parakeet_vocab.json");
}

}  // namespace
}  // namespace sonalith
