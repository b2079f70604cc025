/*
 * Checks that each DiarizerError factory produces the matching kind and an exact user-facing
 * message, and that a processing failure keeps the caller's detail text and can be caught as a
 * SonalithError. The parameterised suite builds every error in its case table before any test
 * runs. Each generated test only reads the kind and what() of its prebuilt error. The single plain
 * test throws one error to check catching it through the base class.
 */
#include "Sonalith/Diarizer/DiarizerError.hpp"

#include <gtest/gtest.h>

namespace sonalith {
namespace {

// Pairs a prebuilt error with the kind and the what() text it must report; name only labels the
// generated test.
struct MessageCase {
    const char* name;
    DiarizerError error;
    DiarizerError::Kind kind;
    std::string message;
};

class DiarizerErrorMessageTest : public ::testing::TestWithParam<MessageCase> {};

// The what() text must match character for character, so changing any message wording breaks its
// case.
TEST_P(DiarizerErrorMessageTest, carriesKindAndExactMessage) {
    const auto& testCase = GetParam();
    EXPECT_EQ(testCase.error.kind, testCase.kind);
    EXPECT_EQ(std::string(testCase.error.what()), testCase.message);
}

using Kind = DiarizerError::Kind;
INSTANTIATE_TEST_SUITE_P(
    Cases, DiarizerErrorMessageTest,
    ::testing::Values(
        MessageCase{"processingFailed", DiarizerError::processingFailed("bad frame"), Kind::processingFailed,
                    "Processing failed: bad frame"},
        MessageCase{"notInitialized", DiarizerError::notInitialized(), Kind::notInitialized,
                    "Diarization system not initialized. Call initialize() first."},
        MessageCase{"modelDownloadFailed", DiarizerError::modelDownloadFailed(), Kind::modelDownloadFailed,
                    "Failed to download required models."},
        MessageCase{"modelCompilationFailed", DiarizerError::modelCompilationFailed(), Kind::modelCompilationFailed,
                    "Failed to compile CoreML models."},
        MessageCase{"embeddingExtractionFailed", DiarizerError::embeddingExtractionFailed(),
                    Kind::embeddingExtractionFailed, "Failed to extract speaker embedding from audio."},
        MessageCase{"invalidAudioData", DiarizerError::invalidAudioData(), Kind::invalidAudioData,
                    "Invalid audio data provided."},
        MessageCase{"memoryAllocationFailed", DiarizerError::memoryAllocationFailed(), Kind::memoryAllocationFailed,
                    "Failed to allocate ANE-aligned memory."},
        MessageCase{"invalidArrayBounds", DiarizerError::invalidArrayBounds(), Kind::invalidArrayBounds,
                    "Array bounds exceeded for zero-copy view."}),
    [](const auto& info) { return std::string(info.param.name); });

// An empty detail still gets the prefix and its trailing space. The dynamic_cast to a reference
// throws std::bad_cast if the caught object is not a DiarizerError.
TEST(DiarizerErrorTest, processingFailedKeepsDetailAndIsCatchableAsBase) {
    try {
        throw DiarizerError::processingFailed("");
    } catch (const SonalithError& error) {
        EXPECT_EQ(std::string(error.what()), "Processing failed: ");
        EXPECT_EQ(dynamic_cast<const DiarizerError&>(error).detail, "");
    }
    // detail holds only the caller's text, without the "Processing failed: " prefix.
    EXPECT_EQ(DiarizerError::processingFailed("x").detail, "x");
}

}  // namespace
}  // namespace sonalith
