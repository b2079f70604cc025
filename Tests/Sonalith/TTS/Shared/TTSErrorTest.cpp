/*
 * Pins the kind and the exact what() text of each TTSError factory. The cases show that messages
 * are fixed wording joined directly to the argument, so an empty argument leaves the trailing
 * space after the colon and a name is wrapped without padding.
 */
#include "Sonalith/TTS/Shared/TTSError.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace sonalith {
namespace {

// make is a std::function, so each row builds its error only when the test body calls it.
struct TtsErrorCase {
    const char* name;
    std::function<TTSError()> make;
    TTSError::Kind kind;
    std::string message;
};

class TTSErrorMessageTest : public ::testing::TestWithParam<TtsErrorCase> {};

TEST_P(TTSErrorMessageTest, describesItselfExactly) {
    const TTSError error = GetParam().make();
    EXPECT_EQ(error.kind, GetParam().kind);
    EXPECT_EQ(std::string(error.what()), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TTSErrorMessageTest,
    ::testing::Values(
        TtsErrorCase{"downloadFailedEmptyKeepsTrailingSpace", [] { return TTSError::downloadFailed(""); },
                    TTSError::Kind::downloadFailed, "Download failed: "},
        TtsErrorCase{"corruptedModelJoinsWithoutExtraSpaces", [] { return TTSError::corruptedModel("X"); },
                    TTSError::Kind::corruptedModel, "Model X is corrupted"},
        TtsErrorCase{"modelNotFound", [] { return TTSError::modelNotFound("G2PEncoder"); }, TTSError::Kind::modelNotFound,
                    "Model G2PEncoder not found"},
        TtsErrorCase{"processingFailed", [] { return TTSError::processingFailed("no lexicon"); },
                    TTSError::Kind::processingFailed, "Processing failed: no lexicon"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sonalith
