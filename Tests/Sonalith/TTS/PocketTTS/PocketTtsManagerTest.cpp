/*
 * Tests PocketTtsManager's public entry points against a tiny language pack and Mimi encoder
 * written once per suite, so nothing is fetched. Each test builds a fresh manager over that folder
 * with a chosen placement. initialize must run before synthesis or sessions; cleanup reverses it,
 * and the next initialize reuses the loaded constants. Voice cloning and voice file save and load
 * need no initialize. The tests also cover blank-text refusal, de-essing, file replacement by
 * rename, voice-name fallback in offline mode, and cloned voices speaking through every placement.
 */
#include "Sonalith/TTS/PocketTTS/PocketTtsManager.hpp"

#include "Sonalith/Shared/Download/DownloadError.hpp"
#include "Sonalith/Shared/Download/ModelHub.hpp"
#include "Sonalith/Shared/AudioWAV.hpp"
#include "Sonalith/Shared/FileText.hpp"
#include "Sonalith/TTS/PocketTTS/PocketTTSError.hpp"
#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsModelStore.hpp"
#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsSession.hpp"
#include "Sonalith/TTS/Shared/AudioPostProcessor.hpp"
#include "Support/LogRecorder.hpp"
#include "Support/PocketTtsFiles.hpp"
#include "Support/PocketTtsModelSet.hpp"
#include "Support/TestFiles.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

namespace sonalith {
namespace {

namespace fs = std::filesystem;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

// A base folder holding the tiny pack and the encoder, so nothing is fetched.
class PocketTtsManagerTest : public ::testing::Test {
protected:
    // The pack sits under Models/pocket-tts/v2.1/english and the encoder beside the version
    // folder, the layout the manager reads from. Tests only read these files, so writing them once
    // per suite is enough.
    static void SetUpTestSuite() {
        base_ = std::make_unique<testsupport::TemporaryDirectory>();
        testsupport::writePocketTtsLanguagePack(base_->path() / "Models/pocket-tts/v2.1/english");
        testsupport::writePocketTtsMimiEncoder(base_->path() / "Models/pocket-tts/mimi_encoderv2.mlmodelc");
    }
    // Dropping base_ removes the suite's temporary folder after the last test.
    static void TearDownTestSuite() { base_.reset(); }

    // Each call gives a separate manager, so no state carries between tests; gpu is the default
    // placement.
    std::unique_ptr<PocketTtsManager> manager(PocketTtsModelPlacement placement = PocketTtsModelPlacement::gpu) const {
        return std::make_unique<PocketTtsManager>(PocketTtsLanguage::english,
                                                  PocketTtsManager::Options{.directory = base_->path(), .placement = placement});
    }

    // static inline lets SetUpTestSuite fill it before any fixture object exists.
    static inline std::unique_ptr<testsupport::TemporaryDirectory> base_;
    // Per-test folder for written outputs, so file tests never see each other's files.
    testsupport::TemporaryDirectory scratch_;
};

// Every synthesis and session entry point gives the same refusal. It wraps "PocketTTS model not
// initialized" in the "Model ... not found" form that the store's accessors also use.
TEST_F(PocketTtsManagerTest, refusesSynthesisUntilInitialized) {
    const auto fresh = manager();
    EXPECT_FALSE(fresh->isAvailable());
    const auto notInitialized = StrEq("Model PocketTTS model not initialized not found");
    EXPECT_THAT([&] { fresh->synthesize("hi"); }, ThrowsMessage<PocketTTSError>(notInitialized));
    EXPECT_THAT([&] { fresh->synthesize("hi", PocketTtsVoiceData()); }, ThrowsMessage<PocketTTSError>(notInitialized));
    EXPECT_THAT([&] { fresh->synthesizeDetailed("hi"); }, ThrowsMessage<PocketTTSError>(notInitialized));
    EXPECT_THAT([&] { fresh->synthesizeStreaming("hi"); }, ThrowsMessage<PocketTTSError>(notInitialized));
    EXPECT_THAT([&] { fresh->makeSession(); }, ThrowsMessage<PocketTTSError>(notInitialized));
    EXPECT_THAT([&] { fresh->makeSession(PocketTtsVoiceData()); }, ThrowsMessage<PocketTTSError>(notInitialized));
}

// LogRecorder captures the store's log lines, so the count below shows how often the constants
// were read across both initialize calls.
TEST_F(PocketTtsManagerTest, cleanupKeepsTheModelsForTheNextInitialize) {
    const auto ready = manager(PocketTtsModelPlacement::aneState);
    testing::LogRecorder recorder("PocketTtsModelStore");
    ready->initialize();
    ready->cleanup();
    EXPECT_FALSE(ready->isAvailable());
    EXPECT_THROW(ready->synthesize("hi"), PocketTTSError);
    ready->initialize();
    EXPECT_TRUE(ready->isAvailable());
    const auto lines = recorder.lines();
    // A count of 1 shows that the second initialize reused the constants kept through cleanup
    // instead of reading them again.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "INFO PocketTTS constants loaded"), 1);
}

TEST_F(PocketTtsManagerTest, aVoiceNameFallsBackToTheDefaultVoice) {
    const auto ready = manager();
    ready->initialize();
    // Offline mode is set through a static call and so is process-wide; it is switched back at the
    // end of this test, which EXPECT_THAT failures do not skip.
    ModelHub::setOfflineMode(true);
    // "ghost" is not a shipped voice, so synthesis without a voice argument has to fetch it, and
    // offline mode blocks that fetch.
    ready->setDefaultVoice("ghost");
    // The name asked for shows in the refused fetch.
    EXPECT_THAT([&] { ready->synthesize("hi"); },
                ThrowsMessage<DownloadError>(StrEq("Sonalith offline mode: fetchFile(ghost voice prompt (english)) blocked")));
    // An explicit empty voice name is rejected as invalid before any fetch, instead of falling
    // back to the default.
    EXPECT_THAT([&] { ready->synthesize("hi", std::string()); },
                ThrowsMessage<PocketTTSError>(StrEq("Processing failed: Invalid voice name: ")));
    ModelHub::setOfflineMode(false);
}

// A text with nothing to say once came back as a WAV file without samples; a session still passes
// over it, since a stream of texts may hold empty ones.
TEST_F(PocketTtsManagerTest, aBlankTextIsRefusedByTheWholeTextOperations) {
    const auto ready = manager();
    ready->initialize();
    const auto refused = StrEq("Processing failed: (empty input)");
    // Whitespace-only text counts as blank just like the empty string.
    for (const std::string text : {"", " \t\n"}) {
        EXPECT_THAT([&] { ready->synthesize(text, "alba"); }, ThrowsMessage<PocketTTSError>(refused));
        EXPECT_THAT([&] { ready->synthesizeDetailed(text, "alba"); }, ThrowsMessage<PocketTTSError>(refused));
        EXPECT_THAT([&] { ready->synthesizeStreaming(text, "alba"); }, ThrowsMessage<PocketTTSError>(refused));
        EXPECT_THAT([&] { ready->synthesizeToFile(text, scratch_.path() / "out.wav", "alba"); },
                    ThrowsMessage<PocketTTSError>(refused));
    }
    // None of the refused calls created the output file.
    EXPECT_FALSE(fs::exists(scratch_.path() / "out.wav"));
}

// Both runs get the same text, voice and 0.0f argument, so their samples differ only through the
// last flag.
TEST_F(PocketTtsManagerTest, deEssingFiltersTheJoinedFrames) {
    const auto ready = manager(PocketTtsModelPlacement::aneState);
    ready->initialize();
    const auto plain = ready->synthesizeDetailed("Hello there.", "alba", 0.0f, false);
    const auto filtered = ready->synthesizeDetailed("Hello there.", "alba", 0.0f, true);
    std::vector<float> expected = plain.samples;
    // The expected result is the plain output passed through the post-processor with the same 24
    // kHz rate and -3 dB setting.
    AudioPostProcessor::applyTtsPostProcessing(expected, 24000.0f, -3.0f, false);
    EXPECT_EQ(filtered.samples, expected);
    // A 44-byte WAV header plus 2 bytes per sample, for 16-bit audio.
    EXPECT_EQ(filtered.audio.size(), 44 + 2 * filtered.samples.size());
    // The shelf is the 6 kHz, -3 dB, Q 0.707 cookbook filter at 24 kHz.
    const auto shelf = AudioPostProcessor::shelfCoefficients(24000.0f, 6000.0f, -3.0f);
    EXPECT_NEAR(shelf.b0, 0.84139514f, 1e-6);
    EXPECT_NEAR(shelf.b1, 0.085031606f, 1e-6);
    EXPECT_NEAR(shelf.b2, 0.14581876f, 1e-6);
    EXPECT_NEAR(shelf.a1, -0.10106043f, 1e-6);
    EXPECT_NEAR(shelf.a2, 0.17330593f, 1e-6);
}

// The old file stays until the new one is complete: a failed synthesis leaves it untouched.
TEST_F(PocketTtsManagerTest, synthesizeToFileReplacesTheFileOnlyByRename) {
    // The file is filled with known text first, so a failed call can be shown to leave it
    // unchanged.
    const fs::path output = scratch_.path() / "out.wav";
    testsupport::writeFile(output, "previous");
    const auto ready = manager(PocketTtsModelPlacement::aneState);
    // The manager is not initialized yet, so this call fails before writing.
    EXPECT_THROW(ready->synthesizeToFile("Hello there.", output), PocketTTSError);
    EXPECT_EQ(readFileText(output), "previous");
    ready->initialize();
    ready->synthesizeToFile("Hello there.", output, "alba");
    const std::string wav = readFileText(output);
    // 3840 bytes is 1920 samples at 2 bytes each, so the file holds 16 such frames after its
    // 44-byte header.
    EXPECT_EQ(wav.size(), 44u + 3840u * 16);
    EXPECT_EQ(wav.substr(0, 4), "RIFF");
}

// Cloning uses the encoder directly and needs no initialize, yet isVoiceCloningAvailable reports
// false until initialize runs.
TEST_F(PocketTtsManagerTest, clonesVoicesWithoutInitializing) {
    const auto fresh = manager();
    EXPECT_FALSE(fresh->isVoiceCloningAvailable());
    std::vector<float> samples(24000, 0.0f);
    // The first 1920 samples, one whole prompt frame, are 0.5 and the rest 0.25, so frames 0 and 1
    // carry different values.
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = i < 1920 ? 0.5f : 0.25f;
    const PocketTtsVoiceData voice = fresh->cloneVoice(samples);
    // 24000 samples over 1920 per frame is 12.5, so the half frame is padded into a 13th frame.
    EXPECT_EQ(voice.promptLength, 13);
    ASSERT_EQ(voice.audioPrompt.size(), 13u * 1024);
    // Element 0 of each 1024-value frame follows that frame's samples, and element 1 stays 0.
    EXPECT_FLOAT_EQ(voice.audioPrompt[0], 0.5f);
    EXPECT_FLOAT_EQ(voice.audioPrompt[1], 0.0f);
    EXPECT_FLOAT_EQ(voice.audioPrompt[1024], 0.25f);
    // The last frame holds 960 samples of 0.25 and 960 of padding.
    EXPECT_FLOAT_EQ(voice.audioPrompt[12 * 1024], 0.125f);
    // A cloned voice carries only prompt frames; shipped voices such as "alba" come with a cache
    // snapshot instead.
    EXPECT_FALSE(voice.cacheSnapshot.has_value());
    fresh->initialize();
    EXPECT_TRUE(fresh->isVoiceCloningAvailable());
}

TEST_F(PocketTtsManagerTest, savesOnlyVoicesThatLoadAgain) {
    const auto ready = manager();
    const fs::path file = scratch_.path() / "voice.bin";
    std::vector<float> prompt(2 * 1024);
    // The values i/7 are not whole numbers, so the exact comparison after loading shows that every
    // float survives the round trip.
    for (size_t i = 0; i < prompt.size(); ++i) prompt[i] = static_cast<float>(i) / 7.0f;
    // Two frames of 1024 values and no cache snapshot, the shape of a cloned voice.
    ready->saveClonedVoice(PocketTtsVoiceData(prompt, 2, std::nullopt), file);
    const PocketTtsVoiceData loaded = ready->loadClonedVoice(file);
    EXPECT_EQ(loaded.audioPrompt, prompt);
    EXPECT_EQ(loaded.promptLength, 2);
    ready->initialize();
    // A shipped voice from the store has no prompt frames, so saving it is refused.
    const PocketTtsVoiceData shipped = ready->modelStore()->voiceData("alba");
    EXPECT_THAT([&] { ready->saveClonedVoice(shipped, file); },
                ThrowsMessage<PocketTTSError>(StrEq("Processing failed: Voice has no prompt frames to save")));
    EXPECT_EQ(ready->loadClonedVoice(file).audioPrompt, prompt) << "the refused save left the file as it was";
}

TEST_F(PocketTtsManagerTest, aClonedVoiceSpeaksThroughEveryPlacement) {
    // 48000 samples at 24 kHz is 2 seconds, exactly 25 frames of 1920, which gives the
    // promptLength checked below.
    const std::vector<float> recording(48000, 0.125f);
    const std::vector<uint8_t> wav = AudioWAV::data(recording, 24000.0, false);
    testsupport::writeFile(scratch_.path() / "in.wav", std::string(wav.begin(), wav.end()));
    // Each placement gets its own initialized manager, so the same cloned voice is run through
    // every model set.
    for (auto placement : {PocketTtsModelPlacement::gpu, PocketTtsModelPlacement::ane, PocketTtsModelPlacement::aneState}) {
        const auto ready = manager(placement);
        ready->initialize();
        // Clones from the WAV file and writes the voice file in one call; the load below shows the
        // written file holds the same prompt.
        const PocketTtsVoiceData voice = ready->cloneVoiceToFile(scratch_.path() / "in.wav", scratch_.path() / "v.bin");
        EXPECT_EQ(voice.promptLength, 25);
        EXPECT_EQ(ready->loadClonedVoice(scratch_.path() / "v.bin").audioPrompt, voice.audioPrompt);
        // The voice adds no text tokens, so end of speech still comes after the 11 tokens.
        EXPECT_EQ(ready->synthesize("Hello there.", voice, 0.0f, false).size(), 44u + 3840u * 16);
    }
}

}  // namespace
}  // namespace sonalith
