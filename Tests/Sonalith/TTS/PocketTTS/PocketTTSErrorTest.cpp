#include "Sonalith/TTS/PocketTTS/PocketTTSError.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace sonalith {
namespace {

using Kind = PocketTTSError::Kind;

struct MessageCase {
    const char* name;
    std::function<PocketTTSError()> make;
    Kind kind;
    std::string message;
};

class PocketTTSErrorTest : public ::testing::TestWithParam<MessageCase> {};

TEST_P(PocketTTSErrorTest, describesItselfExactly) {
    const PocketTTSError error = GetParam().make();
    EXPECT_EQ(error.kind, GetParam().kind);
    EXPECT_EQ(std::string(error.what()), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PocketTTSErrorTest,
    ::testing::Values(
        MessageCase{"downloadFailedEmpty", [] { return PocketTTSError::downloadFailed(""); }, Kind::downloadFailed,
                    "Download failed: "},
        MessageCase{"corruptedModel", [] { return PocketTTSError::corruptedModel("mimi_decoder"); }, Kind::corruptedModel,
                    "Model mimi_decoder is corrupted"},
        MessageCase{"modelNotFoundOneLetter", [] { return PocketTTSError::modelNotFound("x"); }, Kind::modelNotFound,
                    "Model x not found"},
        MessageCase{"processingFailed", [] { return PocketTTSError::processingFailed("Audio too short"); },
                    Kind::processingFailed, "Processing failed: Audio too short"},
        MessageCase{"stateModelMissing",
                    [] { return PocketTTSError::stateModelMissing("/c/Models/pocket-tts/v2.1/english/pocket_state.mlmodelc"); },
                    Kind::modelNotFound,
                    "Model pocket_state.mlmodelc is required for the `.aneState` placement but is not published upstream. "
                    "Install the Trial 23 multifunction artifact (Dremmit bench_pipeline_mlstate, "
                    "pocket_flowlm_mf_state.mlmodelc) at /c/Models/pocket-tts/v2.1/english/pocket_state.mlmodelc. not found"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sonalith
