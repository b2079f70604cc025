/*
 * Checks each ASRError factory's kind and exact message text. Some messages wrap their argument in
 * a fixed prefix, some pass it through as is, and some take no argument. It also checks that
 * fileAccessFailed keeps its path and cause as separate fields.
 */
#include "Sonalith/ASR/Parakeet/ASRError.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace sonalith {
namespace {

struct MessageCase {
    const char* name;
    // Held as std::function so that the factory lambdas, each of a distinct type, fit one
    // parameter struct.
    std::function<ASRError()> make;
    ASRError::Kind kind;
    std::string message;
};

class ASRErrorMessageTest : public ::testing::TestWithParam<MessageCase> {};

TEST_P(ASRErrorMessageTest, hasItsFixedText) {
    ASRError error = GetParam().make();
    EXPECT_EQ(error.kind, GetParam().kind);
    EXPECT_EQ(std::string(error.what()), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ASRErrorMessageTest,
    ::testing::Values(
        MessageCase{"processingFailed", [] { return ASRError::processingFailed("Invalid decoder output"); },
                    ASRError::Kind::processingFailed, "ASR processing failed: Invalid decoder output"},
        MessageCase{"unsupportedPlatform", [] { return ASRError::unsupportedPlatform("x"); },
                    ASRError::Kind::unsupportedPlatform, "x"},
        MessageCase{"streamingConversionFailed", [] { return ASRError::streamingConversionFailed("bad rate"); },
                    ASRError::Kind::streamingConversionFailed, "Streaming audio conversion failed: bad rate"},
        MessageCase{"fileAccessFailed", [] { return ASRError::fileAccessFailed("/tmp/a.wav", "denied"); },
                    ASRError::Kind::fileAccessFailed, "Failed to access audio file at /tmp/a.wav: denied"},
        MessageCase{"encoderInstantiationFailed", [] { return ASRError::encoderInstantiationFailed("e"); },
                    ASRError::Kind::encoderInstantiationFailed, "Encoder ANE program failed to instantiate: e"},
        MessageCase{"notInitialized", [] { return ASRError::notInitialized(); }, ASRError::Kind::notInitialized,
                    "AsrManager not initialized. Call initialize() first."},
        MessageCase{"invalidAudioData", [] { return ASRError::invalidAudioData(); },
                    ASRError::Kind::invalidAudioData,
                    "Invalid audio data provided. Must be at least 300ms of 16kHz audio."},
        MessageCase{"modelLoadFailed", [] { return ASRError::modelLoadFailed(); }, ASRError::Kind::modelLoadFailed,
                    "Failed to load Parakeet CoreML models."},
        MessageCase{"modelCompilationFailed", [] { return ASRError::modelCompilationFailed(); },
                    ASRError::Kind::modelCompilationFailed,
                    "CoreML model compilation failed after recovery attempts."},
        MessageCase{"nonFiniteAudio", [] { return ASRError::nonFiniteAudio("sample 3 is not a finite number"); },
                    ASRError::Kind::nonFiniteAudio,
                    "Invalid audio data provided: sample 3 is not a finite number."},
        MessageCase{"audioTooShort", [] { return ASRError::audioTooShort("Audio too short"); },
                    ASRError::Kind::audioTooShort, "Invalid audio data provided: Audio too short."}),
    [](const auto& info) { return std::string(info.param.name); });

// Besides the formatted message, the path and the cause are kept unchanged in their own fields.
TEST(ASRError, fileAccessFailedKeepsPathAndCause) {
    ASRError error = ASRError::fileAccessFailed("/tmp/a.wav", "denied");
    EXPECT_EQ(error.path, "/tmp/a.wav");
    EXPECT_EQ(error.detail, "denied");
}

}  // namespace
}  // namespace sonalith
