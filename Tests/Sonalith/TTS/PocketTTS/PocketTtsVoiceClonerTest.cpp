/*
 * Tests voice cloning and voice files. The suite writes an encoder model into a temporary folder
 * and loads it once, and every test shares that model, while each test gets its own scratch folder
 * for files. Cloning turns a recording into a prompt of frames of 1024 values each, at most 125
 * frames. Other tests read frames from encoder outputs of different layouts, report unreadable
 * audio, and check the size rules that loading and saving voice files share.
 */
#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsVoiceCloner.hpp"

#include "Platform/ModelRuntime/Model.hpp"
#include "Sonalith/TTS/PocketTTS/PocketTTSError.hpp"
#include "Support/PocketTtsFiles.hpp"
#include "Support/NonFiniteValues.hpp"
#include "Support/PocketTtsModelSet.hpp"
#include "Support/TestFiles.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace sonalith {
namespace {

namespace fs = std::filesystem;
using ml::MultiArray;
using ml::MultiArrayDataType;
using ::testing::StrEq;
using ::testing::ThrowsMessage;
namespace Cloner = PocketTtsVoiceCloner;

class PocketTtsVoiceClonerTest : public ::testing::Test {
protected:
    // Writing must come before loading, since the model is read from the path it is written to.
    static void SetUpTestSuite() {
        folder_ = std::make_unique<testsupport::TemporaryDirectory>();
        testsupport::writePocketTtsMimiEncoder(folder_->path() / "mimi_encoderv2.mlmodelc");
        encoder_ = ml::Model::load(folder_->path() / "mimi_encoderv2.mlmodelc");
    }
    // The model is released before its folder is removed, the reverse of setup.
    static void TearDownTestSuite() {
        encoder_.reset();
        folder_.reset();
    }

    static inline std::unique_ptr<testsupport::TemporaryDirectory> folder_;
    static inline std::shared_ptr<ml::Model> encoder_;
    // Fresh for each test, so files written by one test never reach another.
    testsupport::TemporaryDirectory scratch_;
};

TEST_F(PocketTtsVoiceClonerTest, keepsTheFramesTheRecordingCovers) {
    // 23999 samples, one short of 24000, are refused even though the message prints the length as
    // 1.0s.
    EXPECT_THAT([&] { Cloner::cloneVoice(std::vector<float>(23999, 0.1f), *encoder_); },
                ThrowsMessage<PocketTTSError>(
                    StrEq("Processing failed: Audio too short for voice cloning: 1.0s (minimum 1.0s required)")));
    // Exactly 24000 samples are accepted and give 13 frames.
    EXPECT_EQ(Cloner::cloneVoice(std::vector<float>(24000, 0.1f), *encoder_).promptLength, 13);
    std::vector<float> long_(300000, 0.0f);
    // Each stretch of 1920 samples holds one value, its index over 256, so the frame values show
    // which part of the recording was kept. The 300000 samples give back only 125 frames.
    for (size_t i = 0; i < long_.size(); ++i) long_[i] = static_cast<float>(i / 1920) / 256.0f;
    const PocketTtsVoiceData voice = Cloner::cloneVoice(long_, *encoder_);
    EXPECT_EQ(voice.promptLength, 125);
    ASSERT_EQ(voice.audioPrompt.size(), 125u * 1024);
    EXPECT_FLOAT_EQ(voice.audioPrompt[124 * 1024], 124.0f / 256.0f) << "samples past 10 s are cut";
    EXPECT_FLOAT_EQ(voice.audioPrompt[124 * 1024 + 5], 62.0f / 256.0f);
}

// The encoder's output may be half precision or padded; the kept frames read the same values.
// A bad sample would have made the whole cloned voice not a number, and everything it says silent.
TEST_F(PocketTtsVoiceClonerTest, refusesARecordingWithANonFiniteSample) {
    std::vector<float> recording(24000, 0.1f);
    // Only the last sample is not finite, and the error names its index.
    recording[23999] = testsupport::kInfinityFloat;
    EXPECT_THAT([&] { Cloner::cloneVoice(recording, *encoder_); },
                ThrowsMessage<PocketTTSError>(StrEq("Processing failed: voice recording: sample 23999 is not a finite number")));
}

TEST_F(PocketTtsVoiceClonerTest, extractsFramesWhateverTheOutputLayout) {
    MultiArray dense({1, 3, 4}, MultiArrayDataType::Float32);
    MultiArray padded({1, 3, 4}, MultiArrayDataType::Float32, {64, 8, 2});
    MultiArray half({1, 3, 4}, MultiArrayDataType::Float16);
    // Halves are exact in half precision, so all three arrays hold the same values in logical
    // order despite the strides of the padded one.
    for (int64_t i = 0; i < 12; ++i) {
        for (MultiArray* array : {&dense, &padded, &half}) array->setValue(i, static_cast<double>(i) / 2);
    }
    // Two frames of four values: the first eight in logical order, with the third row left out.
    const std::vector<float> expected{0, 0.5f, 1, 1.5f, 2, 2.5f, 3, 3.5f};
    EXPECT_EQ(Cloner::extractConditioning(dense, 2, 4), expected);
    EXPECT_EQ(Cloner::extractConditioning(padded, 2, 4), expected);
    EXPECT_EQ(Cloner::extractConditioning(half, 2, 4), expected);
}

TEST_F(PocketTtsVoiceClonerTest, reportsAFileItCannotRead) {
    testsupport::writeFile(scratch_.path() / "noise.wav", "not audio at all");
    EXPECT_THAT([&] { Cloner::loadAudio(scratch_.path() / "noise.wav"); },
                ThrowsMessage<PocketTTSError>(::testing::StartsWith("Processing failed: Failed to load audio file: ")));
}

// One file size case, with the frames expected when it loads.
struct VoiceFileCase {
    const char* name;
    size_t bytes;
    std::string message;  // empty: loads
    int64_t frames;
};

// Adds parameters to the fixture so each size case gets the shared encoder and its own scratch
// folder.
class PocketTtsVoiceFileSizeTest : public PocketTtsVoiceClonerTest, public ::testing::WithParamInterface<VoiceFileCase> {};

TEST_P(PocketTtsVoiceFileSizeTest, appliesTheSizeRules) {
    const fs::path file = scratch_.path() / "voice.bin";
    testsupport::writeFile(file, std::string(GetParam().bytes, '\0'));
    if (GetParam().message.empty()) {
        const PocketTtsVoiceData voice = Cloner::loadVoice(file);
        EXPECT_EQ(voice.promptLength, GetParam().frames);
        EXPECT_EQ(voice.audioPrompt.size(), static_cast<size_t>(GetParam().frames) * 1024);
        EXPECT_FALSE(voice.cacheSnapshot.has_value());
    } else {
        EXPECT_THAT([&] { Cloner::loadVoice(file); }, ThrowsMessage<PocketTTSError>(StrEq("Processing failed: " + GetParam().message)));
    }
}

// The cases fit this rule: the byte count is divided by four, remainder dropped, and the float
// count must be a positive multiple of 1024 of at most 125 frames. So 4097 bytes give 1024 floats
// and 1 frame, 4100 give 1025 floats and are refused, and 3 or 0 bytes give none.
INSTANTIATE_TEST_SUITE_P(
    Sizes, PocketTtsVoiceFileSizeTest,
    ::testing::Values(VoiceFileCase{"empty", 0, "Invalid voice file size: 0 bytes (not divisible by embedding dim 1024)", 0},
                      VoiceFileCase{"threeBytes", 3, "Invalid voice file size: 3 bytes (not divisible by embedding dim 1024)", 0},
                      VoiceFileCase{"notWholeFrames", 4100, "Invalid voice file size: 4100 bytes (not divisible by embedding dim 1024)", 0},
                      VoiceFileCase{"oneFramePlusAByte", 4097, "", 1},
                      VoiceFileCase{"mostFrames", 125 * 4096, "", 125},
                      VoiceFileCase{"tooManyFrames", 126 * 4096, "Voice file too large: 126 frames (max 125)", 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Saving refuses what loading would refuse, and a refused save leaves the old file alone.
TEST_F(PocketTtsVoiceClonerTest, savesOnlyLoadableVoicesAtomically) {
    const fs::path file = scratch_.path() / "voice.bin";
    for (size_t frames : {size_t{1}, size_t{125}}) {
        std::vector<float> prompt(frames * 1024);
        // Values i % 97 - 3.5 vary, go negative and are exact in float, so the round trip can be
        // compared exactly.
        for (size_t i = 0; i < prompt.size(); ++i) prompt[i] = static_cast<float>(i % 97) - 3.5f;
        Cloner::saveVoice(PocketTtsVoiceData(prompt, static_cast<int64_t>(frames), std::nullopt), file);
        const PocketTtsVoiceData loaded = Cloner::loadVoice(file);
        EXPECT_EQ(loaded.audioPrompt, prompt);
        EXPECT_EQ(loaded.promptLength, static_cast<int64_t>(frames));
    }
    // 1500 values are not whole frames.
    EXPECT_THAT([&] { Cloner::saveVoice(PocketTtsVoiceData(std::vector<float>(1500), 1, std::nullopt), file); },
                ThrowsMessage<PocketTTSError>(
                    StrEq("Processing failed: Invalid voice prompt: 1500 values (not divisible by embedding dim 1024)")));
    EXPECT_THAT([&] { Cloner::saveVoice(PocketTtsVoiceData(std::vector<float>(126 * 1024), 126, std::nullopt), file); },
                ThrowsMessage<PocketTTSError>(StrEq("Processing failed: Voice too large: 126 frames (max 125)")));
    // The file still holds the 125-frame voice of the last good save, so neither refused save
    // touched it.
    EXPECT_EQ(Cloner::loadVoice(file).promptLength, 125);
    std::vector<std::string> leftovers;
    for (const auto& entry : fs::directory_iterator(scratch_.path())) leftovers.push_back(entry.path().filename().string());
    EXPECT_EQ(leftovers, std::vector<std::string>{"voice.bin"}) << "no temporary file is left";
}

}  // namespace
}  // namespace sonalith
