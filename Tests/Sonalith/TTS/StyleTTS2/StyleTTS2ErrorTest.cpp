/*
 * Pins the kind and the exact message of every StyleTTS2Error factory, showing where each argument
 * lands in the text, and checks two StyleTTS2Constants values.
 */
#include "Sonalith/TTS/StyleTTS2/StyleTTS2Error.hpp"

#include "Sonalith/TTS/StyleTTS2/StyleTTS2Constants.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace sonalith {
namespace {

using StyleErrorKind = StyleTTS2Error::Kind;

// make builds the error lazily when the test runs; message is compared exactly, including the
// trailing period some messages carry.
struct StyleErrorCase {
    const char* name;
    std::function<StyleTTS2Error()> make;
    StyleErrorKind kind;
    std::string message;
};

class StyleTTS2ErrorTest : public ::testing::TestWithParam<StyleErrorCase> {};

TEST_P(StyleTTS2ErrorTest, describesItselfExactly) {
    const StyleTTS2Error error = GetParam().make();
    EXPECT_EQ(error.kind, GetParam().kind);
    EXPECT_EQ(std::string(error.what()), GetParam().message);
}

// textTooLong(300, 256) places the token count first and the bucket size second.
// noBucketAvailable(257) takes only the count, yet its message still names a largest bucket of
// 256. inferenceFailed and invalidTensorShape put the stage or tensor name right after
// "StyleTTS2", while notInitialized and emptyText take no arguments at all.
INSTANTIATE_TEST_SUITE_P(
    Cases, StyleTTS2ErrorTest,
    ::testing::Values(
        StyleErrorCase{"modelFileNotFound", [] { return StyleTTS2Error::modelFileNotFound("bert_fp16_t64.mlmodelc"); },
                    StyleErrorKind::modelFileNotFound, "StyleTTS2 model file not found: bert_fp16_t64.mlmodelc"},
        StyleErrorCase{"corruptedModel", [] { return StyleTTS2Error::corruptedModel("bert_fp16.mlmodelc", "bad weights"); },
                    StyleErrorKind::corruptedModel, "StyleTTS2 model appears corrupted: bert_fp16.mlmodelc (bad weights)"},
        StyleErrorCase{"downloadFailed", [] { return StyleTTS2Error::downloadFailed("offline"); }, StyleErrorKind::downloadFailed,
                    "StyleTTS2 download failed: offline"},
        StyleErrorCase{"unsupportedReferenceAudio", [] { return StyleTTS2Error::unsupportedReferenceAudio("no such file"); },
                    StyleErrorKind::unsupportedReferenceAudio, "StyleTTS2 reference audio could not be loaded: no such file"},
        StyleErrorCase{"textTooLong", [] { return StyleTTS2Error::textTooLong(300, 256); }, StyleErrorKind::textTooLong,
                    "Text produced 300 tokens; StyleTTS2 max bucket holds 256."},
        StyleErrorCase{"noBucketAvailableNamesTheLargestBucket", [] { return StyleTTS2Error::noBucketAvailable(257); },
                    StyleErrorKind::noBucketAvailable, "No StyleTTS2 token-axis bucket fits 257 tokens (max bucket = 256)."},
        StyleErrorCase{"phonemizationFailed", [] { return StyleTTS2Error::phonemizationFailed("no G2P"); },
                    StyleErrorKind::phonemizationFailed, "StyleTTS2 phonemization failed: no G2P"},
        StyleErrorCase{"inferenceFailed", [] { return StyleTTS2Error::inferenceFailed("text_encoder", "missing input"); },
                    StyleErrorKind::inferenceFailed, "StyleTTS2 text_encoder inference failed: missing input"},
        StyleErrorCase{"invalidTensorShape",
                    [] { return StyleTTS2Error::invalidTensorShape("duration_logits", "[1, T, C]", "[1, 4]"); },
                    StyleErrorKind::invalidTensorShape,
                    "StyleTTS2 duration_logits tensor shape mismatch: expected [1, T, C], got [1, 4]"},
        StyleErrorCase{"notInitialized", [] { return StyleTTS2Error::notInitialized(); }, StyleErrorKind::notInitialized,
                    "StyleTTS2 manager has not been initialized. Call initialize() first."},
        StyleErrorCase{"emptyText", [] { return StyleTTS2Error::emptyText(); }, StyleErrorKind::emptyText,
                    "StyleTTS2 received empty text."}),
    [](const auto& info) { return std::string(info.param.name); });

// 255 is one below the 256 that the bucket messages above name as the largest, which the test name
// ties together; the mel hop length must also equal the hop in samples.
TEST(StyleTTS2ConstantsTest, phonemeChunksFitTheLargestBucketLessOne) {
    EXPECT_EQ(StyleTTS2Constants::maxPhonemeChunkChars, 255);
    EXPECT_EQ(StyleTTS2Constants::melHopLength, StyleTTS2Constants::hopSamples);
}

}  // namespace
}  // namespace sonalith
