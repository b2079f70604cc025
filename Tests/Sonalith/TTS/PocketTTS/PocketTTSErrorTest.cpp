/*
 * Checks the kind and exact message each PocketTTS error factory gives, one table row per factory.
 */
#include "Sonalith/TTS/PocketTTS/PocketTTSError.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace sonalith {
namespace {

using PocketErrorKind = PocketTTSError::Kind;

struct PocketErrorCase {
    const char* name;
    // A factory rather than a ready error, so each case builds its error when the test runs.
    std::function<PocketTTSError()> make;
    PocketErrorKind kind;
    std::string message;
};

class PocketTTSErrorTest : public ::testing::TestWithParam<PocketErrorCase> {};

TEST_P(PocketTTSErrorTest, describesItselfExactly) {
    // what() is compared as a std::string, so the whole text must match, not just a prefix.
    const PocketTTSError error = GetParam().make();
    EXPECT_EQ(error.kind, GetParam().kind);
    EXPECT_EQ(std::string(error.what()), GetParam().message);
}

// An empty download message still keeps the trailing space after the colon. The state-model case
// reports kind modelNotFound and places its whole explanation, path included, inside the "Model …
// not found" wording.
INSTANTIATE_TEST_SUITE_P(
    Cases, PocketTTSErrorTest,
    ::testing::Values(
        PocketErrorCase{"downloadFailedEmpty", [] { return PocketTTSError::downloadFailed(""); }, PocketErrorKind::downloadFailed,
                    "Download failed: "},
        PocketErrorCase{"corruptedModel", [] { return PocketTTSError::corruptedModel("mimi_decoder"); }, PocketErrorKind::corruptedModel,
                    "Model mimi_decoder is corrupted"},
        PocketErrorCase{"modelNotFoundOneLetter", [] { return PocketTTSError::modelNotFound("x"); }, PocketErrorKind::modelNotFound,
                    "Model x not found"},
        PocketErrorCase{"processingFailed", [] { return PocketTTSError::processingFailed("Audio too short"); },
                    PocketErrorKind::processingFailed, "Processing failed: Audio too short"},
        PocketErrorCase{"stateModelMissing",
                    [] { return PocketTTSError::stateModelMissing("/c/Models/pocket-tts/v2.1/english/pocket_state.mlmodelc"); },
                    PocketErrorKind::modelNotFound,
                    "Model pocket_state.mlmodelc is required for the `.aneState` placement but is not published upstream. "
                    "Install the Trial 23 multifunction artifact (Dremmit bench_pipeline_mlstate, "
                    "pocket_flowlm_mf_state.mlmodelc) at /c/Models/pocket-tts/v2.1/english/pocket_state.mlmodelc. not found"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sonalith
