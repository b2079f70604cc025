/*
 * Pins the exact kind and message of each Supertonic3Error factory, and the lookup rules of the
 * constants, voices and vector estimator options. A parameterized suite builds each error through
 * its own factory and compares both the Kind and the whole what() string, so any change of wording
 * in a factory fails a named case. The plain tests check that language codes, voice raw values and
 * quantization names are matched case-sensitively, and that the language and voice orders are
 * fixed. They also check how estimator options map to download variants and how they compare for
 * equality.
 */
#include "Sonalith/TTS/Supertonic3/Supertonic3Error.hpp"

#include "Sonalith/TTS/Supertonic3/Supertonic3Constants.hpp"
#include "Sonalith/TTS/Supertonic3/Supertonic3VectorEstimator.hpp"
#include "Sonalith/TTS/Supertonic3/Supertonic3Voice.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace sonalith {
namespace {

using Supertonic3ErrorKind = Supertonic3Error::Kind;

// make is a factory rather than a stored error, so each run builds its error fresh inside the test
// body.
struct Supertonic3ErrorCase {
    const char* name;
    std::function<Supertonic3Error()> make;
    Supertonic3ErrorKind kind;
    std::string message;
};

class Supertonic3ErrorTest : public ::testing::TestWithParam<Supertonic3ErrorCase> {};

// Both the Kind and the full text must match, so a factory that gave the right message under the
// wrong Kind still fails.
TEST_P(Supertonic3ErrorTest, describesItselfExactly) {
    const Supertonic3Error error = GetParam().make();
    EXPECT_EQ(error.kind, GetParam().kind);
    EXPECT_EQ(std::string(error.what()), GetParam().message);
}

// The messages share a few shapes. Each starts with "Supertonic3", and invalidArgument writes
// "invalid <name>: <rule> (got <value>)". unsupportedLanguage lists all 32 codes in a fixed order,
// from en, ko, ja through to na. Shape mismatches write dims as bracketed, comma-separated lists,
// with empty dims giving "[]". textTooLong gives the chunk's count before the maximum.
INSTANTIATE_TEST_SUITE_P(
    Cases, Supertonic3ErrorTest,
    ::testing::Values(
        Supertonic3ErrorCase{"modelFileNotFound",
                    [] { return Supertonic3Error::modelFileNotFound("VectorEstimatorVariants/VectorEstimator_L256_int4.mlmodelc"); },
                    Supertonic3ErrorKind::modelFileNotFound,
                    "Supertonic3 model file not found: VectorEstimatorVariants/VectorEstimator_L256_int4.mlmodelc"},
        Supertonic3ErrorCase{"corruptedModel", [] { return Supertonic3Error::corruptedModel("Vocoder.mlmodelc", "bad program"); },
                    Supertonic3ErrorKind::corruptedModel, "Supertonic3 model appears corrupted: Vocoder.mlmodelc (bad program)"},
        Supertonic3ErrorCase{"downloadFailed", [] { return Supertonic3Error::downloadFailed("voice F1 missing after download"); },
                    Supertonic3ErrorKind::downloadFailed, "Supertonic3 download failed: voice F1 missing after download"},
        Supertonic3ErrorCase{"unsupportedLanguageListsAll32CodesInOrder", [] { return Supertonic3Error::unsupportedLanguage("EN"); },
                    Supertonic3ErrorKind::unsupportedLanguage,
                    "Supertonic3 unsupported language 'EN'. Available: en, ko, ja, ar, bg, cs, da, de, el, es, et, fi, "
                    "fr, hi, hr, hu, id, it, lt, lv, nl, pl, pt, ro, ru, sk, sl, sv, tr, uk, vi, na"},
        Supertonic3ErrorCase{"voiceStyleLoadFailed",
                    [] { return Supertonic3Error::voiceStyleLoadFailed("/m/voice_styles/M1.json", "decode: not valid JSON"); },
                    Supertonic3ErrorKind::voiceStyleLoadFailed,
                    "Supertonic3 voice style load failed at /m/voice_styles/M1.json: decode: not valid JSON"},
        Supertonic3ErrorCase{"voiceStyleShapeMismatchWritesBracketedLists",
                    [] { return Supertonic3Error::voiceStyleShapeMismatch("style_dp", {1, 8, 16}, {1, 16, 8}); },
                    Supertonic3ErrorKind::voiceStyleShapeMismatch,
                    "Supertonic3 voice style style_dp shape mismatch: expected [1, 8, 16], got [1, 16, 8]"},
        Supertonic3ErrorCase{"shapeMismatchOfNoDims", [] { return Supertonic3Error::voiceStyleShapeMismatch("style_ttl", {1, 50, 256}, {}); },
                    Supertonic3ErrorKind::voiceStyleShapeMismatch,
                    "Supertonic3 voice style style_ttl shape mismatch: expected [1, 50, 256], got []"},
        Supertonic3ErrorCase{"unicodeIndexerLoadFailed", [] { return Supertonic3Error::unicodeIndexerLoadFailed("not an array"); },
                    Supertonic3ErrorKind::unicodeIndexerLoadFailed, "Supertonic3 unicode_indexer.json load failed: not an array"},
        Supertonic3ErrorCase{"configLoadFailed", [] { return Supertonic3Error::configLoadFailed("x"); }, Supertonic3ErrorKind::configLoadFailed,
                    "Supertonic3 tts.json load failed: x"},
        Supertonic3ErrorCase{"textTooLong", [] { return Supertonic3Error::textTooLong(71, 70); }, Supertonic3ErrorKind::textTooLong,
                    "Supertonic3 input chunk has 71 chars; max chunk length is 70."},
        Supertonic3ErrorCase{"inferenceFailed", [] { return Supertonic3Error::inferenceFailed("vocoder", "missing 'wav' output"); },
                    Supertonic3ErrorKind::inferenceFailed, "Supertonic3 vocoder inference failed: missing 'wav' output"},
        Supertonic3ErrorCase{"invalidTensorShape",
                    [] { return Supertonic3Error::invalidTensorShape("vector_estimator", "[1, 144, 128]", "count=100"); },
                    Supertonic3ErrorKind::invalidTensorShape,
                    "Supertonic3 vector_estimator tensor shape mismatch: expected [1, 144, 128], got count=100"},
        Supertonic3ErrorCase{"notInitialized", [] { return Supertonic3Error::notInitialized(); }, Supertonic3ErrorKind::notInitialized,
                    "Supertonic3 manager has not been initialized. Call initialize() first."},
        Supertonic3ErrorCase{"emptyText", [] { return Supertonic3Error::emptyText(); }, Supertonic3ErrorKind::emptyText,
                    "Supertonic3 received empty text after normalization."},
        Supertonic3ErrorCase{"invalidArgument", [] { return Supertonic3Error::invalidArgument("totalSteps", "must not be negative", "-1"); },
                    Supertonic3ErrorKind::invalidArgument, "Supertonic3 invalid totalSteps: must not be negative (got -1)"}),
    [](const auto& info) { return std::string(info.param.name); });

// There are 32 codes and "na" counts as available; matching is exact, so "EN" fails even though
// "en" is listed.
TEST(Supertonic3ConstantsTest, languagesAreComparedExactly) {
    EXPECT_EQ(Supertonic3Constants::availableLanguages.size(), 32u);
    EXPECT_TRUE(Supertonic3Constants::isAvailableLanguage("na"));
    EXPECT_FALSE(Supertonic3Constants::isAvailableLanguage("EN"));
    EXPECT_FALSE(Supertonic3Constants::isAvailableLanguage("zh"));
    // ja counts as CJK and en does not; "KO" fails because the comparison is case-sensitive.
    EXPECT_TRUE(Supertonic3Constants::isCjkLanguage("ja"));
    EXPECT_FALSE(Supertonic3Constants::isCjkLanguage("KO"));
    EXPECT_FALSE(Supertonic3Constants::isCjkLanguage("en"));
}

TEST(Supertonic3VoiceTest, namesAndFiles) {
    // M1 is the default voice, and its file path is "voice_styles/" plus the uppercase raw value
    // plus ".json".
    EXPECT_EQ(Supertonic3Voice::defaultVoice(), Supertonic3Voice::m1);
    EXPECT_EQ(Supertonic3Voice(Supertonic3Voice::m1).fileName(), "voice_styles/M1.json");
    // fromRawValue takes only the uppercase raw value, while fromName accepts the lowercase name;
    // an empty string and "F6" give no voice.
    EXPECT_EQ(Supertonic3Voice::fromRawValue("F3"), Supertonic3Voice::f3);
    EXPECT_EQ(Supertonic3Voice::fromRawValue("f3"), std::nullopt);
    EXPECT_EQ(Supertonic3Voice::fromName("f5"), Supertonic3Voice::f5);
    EXPECT_EQ(Supertonic3Voice::fromName("m1"), Supertonic3Voice::m1);
    EXPECT_EQ(Supertonic3Voice::fromName(""), std::nullopt);
    EXPECT_EQ(Supertonic3Voice::fromName("F6"), std::nullopt);
    std::string order;
    // allCases yields the five F voices and then the five M voices, each group in numeric order;
    // joining the raw values with trailing spaces makes the whole order visible in one string.
    for (const Supertonic3Voice voice : Supertonic3Voice::allCases()) order += std::string(voice.rawValue()) + " ";
    EXPECT_EQ(order, "F1 F2 F3 F4 F5 M1 M2 M3 M4 M5 ");
}

TEST(Supertonic3VectorEstimatorTest, variantsAndEquality) {
    using Q = Supertonic3Quantization;
    // The fp16 dynamic option has no download variant. The others are named by a mode prefix and
    // the quantization, so dynamic int6 gives "dyn-int6".
    EXPECT_EQ(Supertonic3VectorEstimator::fp16Dynamic().downloadVariant(), std::nullopt);
    EXPECT_EQ(Supertonic3VectorEstimator::dynamic(Q::int6).downloadVariant(), "dyn-int6");
    EXPECT_EQ(Supertonic3VectorEstimator::defaultOption().downloadVariant(), "ane-int4");
    // The default option is the bucketed int4 estimator, which is why its variant is "ane-int4".
    EXPECT_EQ(Supertonic3VectorEstimator::defaultOption(), Supertonic3VectorEstimator::aneBucketed(Q::int4));
    // Equality needs both the mode and the quantization to match, so a differing mode or a
    // differing quantization each makes two options unequal.
    EXPECT_FALSE(Supertonic3VectorEstimator::dynamic(Q::int4) == Supertonic3VectorEstimator::aneBucketed(Q::int4));
    EXPECT_FALSE(Supertonic3VectorEstimator::dynamic(Q::int4) == Supertonic3VectorEstimator::dynamic(Q::int8));
    // Quantization names parse case-sensitively, so "INT6" gives no value.
    EXPECT_EQ(Q::fromRawValue("int6"), Q::int6);
    EXPECT_EQ(Q::fromRawValue("INT6"), std::nullopt);
}

}  // namespace
}  // namespace sonalith
