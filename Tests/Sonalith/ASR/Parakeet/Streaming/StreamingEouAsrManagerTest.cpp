/*
 * Checks StreamingEouAsrManager's chunk-size arithmetic and display names, its process, finish,
 * reset and cleanup lifecycle, silence injection and argument checks, debug feature dumps, the
 * SONA_EOU_FUSED switch, and model loading. Most tests build a manager through loadedEouManager,
 * whose arguments are the chunk size, set options, a debounce in ms and whether debug features are
 * kept, and feed eouClip tones whose bands decode to vocabulary words. The EouModelLoading fixture
 * points the CA file and registry base URL at a LocalRegistry serving the 160 ms set and makes
 * retry sleeps return at once, undoing every global change in TearDown.
 */
#include "Sonalith/ASR/Parakeet/Streaming/EOU/StreamingEouAsrManager.hpp"

#include "EouTestSets.hpp"
#include "Platform/Net/HttpSession.hpp"
#include "Sonalith/ASR/Parakeet/ASRError.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/RnntDecoder.hpp"
#include "Sonalith/ModelRegistry.hpp"
#include "Sonalith/Shared/Download/DownloadError.hpp"
#include "Sonalith/Shared/Download/ModelHub.hpp"
#include "Sonalith/Shared/Download/RetryPolicy.hpp"
#include "StreamingTestSupport.hpp"
#include "Support/LocalRegistry.hpp"
#include "Support/ScopedEnvironment.hpp"
#include "Support/StandardStreamCapture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>

namespace sonalith {
namespace {

namespace fs = std::filesystem;
using streamingtest::eouSetFolder;
using streamingtest::loadedEouManager;
using streamingtest::pcmBuffer;
using testsupport::eouClip;
using testsupport::LocalRegistry;
using testsupport::ScopedEnvironment;
using testsupport::TemporaryDirectory;
using ::testing::HasSubstr;
using ::testing::ThrowsMessage;

using streamingtest::k1280;
using streamingtest::k160;
using streamingtest::k320;

// An unopenable file leaves the stream failed, so the iterators meet at once and the result is an
// empty string.
std::string readFile(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

// For every size, melFrames is chunkSamples/160 + 1 and durationMs is chunkSamples/16; decoded
// frames last 40 ms at k160 and 80 ms at the others.
TEST(StreamingChunkSize, derivedValuesFollowTheTable) {
    EXPECT_EQ(StreamingChunkSize(k160).millisecondsPerDecodedFrame(), 40);
    EXPECT_EQ(StreamingChunkSize(k320).millisecondsPerDecodedFrame(), 80);
    EXPECT_EQ(StreamingChunkSize(k1280).millisecondsPerDecodedFrame(), 80);
    for (StreamingChunkSize size : {k160, k320, k1280}) {
        EXPECT_EQ(size.melFrames(), size.chunkSamples() / 160 + 1);
        EXPECT_EQ(size.durationMs(), size.chunkSamples() / 16);
        EXPECT_EQ(size.repo().folderName(), "parakeet-eou-streaming/" + size.modelSubdirectory());
    }
}

TEST(StreamingEouAsrManager, displayNamesShowTheWindowLength) {
    EXPECT_EQ(StreamingEouAsrManager({}, k160).displayName(), "Parakeet EOU 120M (160ms)");
    EXPECT_EQ(StreamingEouAsrManager({}, k320).displayName(), "Parakeet EOU 120M (630ms)");
    EXPECT_EQ(StreamingEouAsrManager({}, k1280).displayName(), "Parakeet EOU 120M (1280ms)");
}

TEST(StreamingEouAsrManager, processReturnsNothingAndFinishWithoutAudioRunsNoModel) {
    auto manager = loadedEouManager(k1280);
    // process itself returns nothing; its text is read through getPartialTranscript, and 20480
    // samples fill one 1280 ms window.
    EXPECT_EQ(manager->process(pcmBuffer(eouClip({60}, 20480))), "");
    EXPECT_EQ(manager->getPartialTranscript(), "hello");
    EXPECT_EQ(manager->finish(), "hello");
    // finish hands over the transcript and clears it, so a second finish returns "".
    EXPECT_EQ(manager->finish(), "");

    StreamingEouAsrManager unloaded({}, k160);
    // A manager that never loaded models still returns "" from finish when it holds no audio.
    EXPECT_EQ(unloaded.finish(), "");
    manager->cleanup();
    // After cleanup both finish and the partial are empty.
    EXPECT_EQ(manager->finish(), "");
    EXPECT_EQ(manager->getPartialTranscript(), "");
}

TEST(StreamingEouAsrManager, finishAfterUnprocessedAppendsTranscribesAllTheAudio) {
    // The audio is appended but never processed, so finish alone must run every window and the
    // tail at each latency.
    for (StreamingChunkSize size : {k160, k320, k1280}) {
        auto manager = loadedEouManager(size);
        // Tones up to 1.6 s, never processed before finish; the last one ends the clip.
        manager->appendAudio(pcmBuffer(eouClip({60, 60, 66, 72, 72, 78, 84, 90, 100, 106, 106, 106, 106, 106, 106, 106, 106, 106, 106, 112}, 25600)));
        EXPECT_EQ(manager->finish(), "hello world how are you today good bye") << size.modelSubdirectory();
    }
}

TEST(StreamingEouAsrManager, resetKeepsCallbacksAndStartsTheStreamAgain) {
    auto manager = loadedEouManager(k1280);
    std::vector<std::string> partials;
    manager->setPartialTranscriptCallback([&](const std::string& text) { partials.push_back(text); });
    manager->process(pcmBuffer(eouClip({60}, 20480)));
    manager->reset();
    EXPECT_EQ(manager->getPartialTranscript(), "");
    // Without the reset the decoder would take this for the same tone going on.
    manager->process(pcmBuffer(eouClip({60}, 20480)));
    // Both partials read "hello", and the only token time is 0, because the reset cleared the
    // decoder and the frame count.
    EXPECT_EQ(partials, (std::vector<std::string>{"hello", "hello"}));
    EXPECT_EQ(manager->getTokenTimestampsMs(), std::vector<int64_t>{0});
}

TEST(StreamingEouAsrManager, injectSilenceAppendsZerosAndRejectsBadDurations) {
    auto manager = loadedEouManager(k1280, {}, 1280, true);
    // 0.5 s and 0.78 s make 8000 and 12480 samples at 16 per ms; with a 1280 ms debounce the first
    // silent window only starts a candidate, so no end of utterance yet.
    manager->injectSilence(0.5);
    manager->injectSilence(0.78);
    manager->processBufferedAudio();
    EXPECT_FALSE(manager->eouDetected());
    manager->injectSilence(0.0);
    // 0.0 adds nothing and 20480/16000 s adds one more silent window, which confirms the end at
    // 2560 ms, the second window's end.
    manager->injectSilence(20480.0 / 16000.0);
    manager->processBufferedAudio();
    EXPECT_EQ(manager->getEouTimestampsMs(), std::vector<int64_t>{2560}) << "8,000 + 12,480 samples made one window";

    // A negative, NaN, infinite or over-3600-second duration is refused.
    for (const double bad : {-0.5, std::nan(""), std::numeric_limits<double>::infinity(), 1e300}) {
        EXPECT_THROW(manager->injectSilence(bad), ASRError) << bad;
    }
    EXPECT_THAT([&] { manager->injectSilence(-1.0); },
                ThrowsMessage<ASRError>("ASR processing failed: injectSilence needs a finite duration from 0 to 3600 "
                                        "seconds (got -1.000000)"));
    // The constructor's third argument is the debounce, checked at construction.
    EXPECT_THAT([&] { StreamingEouAsrManager({}, k160, -1); },
                ThrowsMessage<ASRError>("ASR processing failed: eouDebounceMs must not be negative (got -1)"));
}

TEST(StreamingEouAsrManager, savesDebugFeatures) {
    TemporaryDirectory dir;
    auto quiet = loadedEouManager(k160);
    quiet->injectSilence(0.16);
    quiet->processBufferedAudio();
    quiet->saveDebugFeatures(dir.path() / "off.json");
    // Without feature keeping the dump is empty even after a window ran.
    EXPECT_EQ(readFile(dir.path() / "off.json"), "{\n  \"count\": 0,\n  \"mel_features\": []\n}");

    auto kept = loadedEouManager(k160, {}, 1280, true);
    kept->injectSilence(0.16);
    kept->processBufferedAudio();
    kept->saveDebugFeatures(dir.path() / "on.json");
    // 0.16 s is 2560 samples, one k160 window of 17 mel frames at 128 values each: 2176.
    EXPECT_THAT(readFile(dir.path() / "on.json"), HasSubstr("\"count\": 2176"));
}

// SONA_EOU_FUSED picks the fused bundle only for exactly "1". The reference decoder of this set
// lacks its "decoder" output, so only the fused path transcribes.
struct FusedCase {
    const char* name;
    // nullptr is the unset case.
    const char* value;
    bool usesFused;
};

class EouFusedSwitch : public ::testing::TestWithParam<FusedCase> {};

TEST_P(EouFusedSwitch, selectsTheFusedDecoderOnlyForOne) {
    ScopedEnvironment fused("SONA_EOU_FUSED", GetParam().value);
    // The set lacks the reference decoder's "decoder" output, so every non-fused case throws at
    // the first window.
    auto manager = loadedEouManager(k1280, {.omitOutput = "decoder"});
    manager->appendAudio(pcmBuffer(eouClip({60}, 20480)));
    if (GetParam().usesFused) {
        manager->processBufferedAudio();
        EXPECT_EQ(manager->getPartialTranscript(), "hello");
    } else {
        EXPECT_THROW(manager->processBufferedAudio(), RnntDecoderError);
    }
}

// Only the exact string "1" selects fused; "true" and "1 " with a trailing space do not.
INSTANTIATE_TEST_SUITE_P(Values, EouFusedSwitch,
                         ::testing::Values(FusedCase{"one", "1", true}, FusedCase{"absent", nullptr, false},
                                           FusedCase{"true", "true", false}, FusedCase{"oneAndBlank", "1 ", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(StreamingEouAsrManager, fusedSwitchWithoutTheBundleWarnsAndUsesTheReferencePath) {
    ScopedEnvironment fused("SONA_EOU_FUSED", "1");
    // The switch is on but the fused bundle is missing: loading warns on stderr and the reference
    // path then decodes band 66 as "world".
    const fs::path folder = eouSetFolder(k1280, {.writeFused = false});
    StreamingEouAsrManager manager({}, k1280);
    const auto captured = sonalith::testing::captureStandardStreams([&] { manager.loadModels(folder); });
    EXPECT_THAT(captured.standardError, HasSubstr("SONA_EOU_FUSED=1 set but decoder_joint_decision_fused.mlmodelc not found in " +
                                          folder.string() + "; using reference decoder+joint path"));
    manager.process(pcmBuffer(eouClip({66}, 20480)));
    EXPECT_EQ(manager.getPartialTranscript(), "world");
}

TEST(StreamingEouAsrManager, aFailedLoadLeavesNoUsableDecoder) {
    auto manager = loadedEouManager(k1280);
    TemporaryDirectory partial;
    // A copy of the set minus joint_decision.mlmodelc is loaded over an already loaded manager.
    fs::copy(eouSetFolder(k1280), partial.path(), fs::copy_options::recursive);
    fs::remove_all(partial.path() / "joint_decision.mlmodelc");
    EXPECT_ANY_THROW(manager->loadModels(partial.path()));
    manager->appendAudio(pcmBuffer(eouClip({60}, 20480)));
    // The failed load leaves no working model behind: processing then throws instead of using the
    // earlier models.
    EXPECT_THROW(manager->processBufferedAudio(), ASRError);
}

// The default folder, the family folder twice, and the local registry.
class EouModelLoading : public ::testing::Test {
protected:
    void SetUp() override {
        net::setExtraCaFile(registry.caFile());
        ModelRegistry::setBaseURL(registry.baseUrl());
        ModelHub::setOfflineMode(false);
        // Retry waits return immediately, so a failed request retries without delay.
        RetryPolicy::setSleeper([](double, std::stop_token) {});
        const Repo repo = StreamingChunkSize(k160).repo();
        const fs::path folder = eouSetFolder(k160);
        // Each regular file of the 160 ms set is published under the repo's subpath plus its
        // relative path; clearRequests then zeroes the counts this setup caused.
        for (const auto& entry : fs::recursive_directory_iterator(folder)) {
            if (!entry.is_regular_file()) continue;
            registry.addFile(repo.remotePath(), *repo.subPath() + "/" + fs::relative(entry.path(), folder).generic_string(),
                             readFile(entry.path()));
        }
        registry.clearRequests();
    }
    void TearDown() override {
        RetryPolicy::resetSleeper();
        ModelHub::setOfflineMode(false);
        ModelRegistry::resetBaseURL();
        net::setExtraCaFile(std::nullopt);
    }

    fs::path defaultModelFolder() const {
        return dataHome.path() / "Sonalith" / "Models" / "parakeet-eou-streaming" / "parakeet-eou-streaming" / "160ms";
    }

    TemporaryDirectory dataHome;
    ScopedEnvironment xdg{"XDG_DATA_HOME", dataHome.path().c_str()};
    ScopedEnvironment token{"HF_TOKEN", nullptr};
    LocalRegistry registry;
};

// With every file present and offline mode on, loading makes no request and reports no progress.
TEST_F(EouModelLoading, aCompleteFolderLoadsOfflineWithoutARequest) {
    fs::create_directories(defaultModelFolder().parent_path());
    fs::copy(eouSetFolder(k160), defaultModelFolder(), fs::copy_options::recursive);
    ModelHub::setOfflineMode(true);
    int progressCalls = 0;
    StreamingEouAsrManager manager({}, k160);
    manager.loadModels(std::nullopt, std::nullopt, [&](const DownloadProgress&) { ++progressCalls; });
    EXPECT_EQ(registry.requestCount(), 0u);
    EXPECT_EQ(progressCalls, 0);
    manager.process(pcmBuffer(eouClip({60}, 2560)));
    EXPECT_EQ(manager.getPartialTranscript(), "hello");
}

// Only vocab.json is missing; an online load fetches that one path and writes a byte-identical
// copy.
TEST_F(EouModelLoading, aMissingFileIsFetchedFromTheRegistry) {
    fs::create_directories(defaultModelFolder().parent_path());
    fs::copy(eouSetFolder(k160), defaultModelFolder(), fs::copy_options::recursive);
    fs::remove(defaultModelFolder() / "vocab.json");
    StreamingEouAsrManager manager({}, k160);
    manager.loadModels();
    EXPECT_GT(registry.requestCount(LocalRegistry::filePath(StreamingChunkSize(k160).repo().remotePath(), "160ms/vocab.json")), 0u);
    EXPECT_EQ(readFile(defaultModelFolder() / "vocab.json"), readFile(eouSetFolder(k160) / "vocab.json"));
    manager.process(pcmBuffer(eouClip({66}, 2560)));
    EXPECT_EQ(manager.getPartialTranscript(), "world");
}

TEST_F(EouModelLoading, offlineModeRefusesTheDownload) {
    ModelHub::setOfflineMode(true);
    TemporaryDirectory root;
    StreamingEouAsrManager manager({}, k160);
    // An empty root in offline mode throws DownloadError naming the repo before any request is
    // sent.
    EXPECT_THAT([&] { manager.loadModels(root.path(), std::nullopt); },
                ThrowsMessage<DownloadError>("Sonalith offline mode: download(parakeet-eou-streaming/160ms) blocked"));
    EXPECT_EQ(registry.requestCount(), 0u);
}

}  // namespace
}  // namespace sonalith
