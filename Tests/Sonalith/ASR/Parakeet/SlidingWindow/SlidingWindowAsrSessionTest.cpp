/*
 * Checks the session that hands out one recogniser or engine per audio source, with all of them
 * sharing one model set that is fetched from a local registry or read from the cache. The fixture
 * points the data home at an empty temporary directory and registers the tiny v3 set, so each test
 * starts with nothing cached. The tests cover reuse per source, concurrent creation, refused
 * settings, offline loading and what cleanup and removal forget. They count registry requests and
 * "Loading" log lines to show how often the set is loaded.
 */
#include "Sonalith/ASR/Parakeet/SlidingWindow/SlidingWindowAsrSession.hpp"

#include "SlidingWindowTestSupport.hpp"
#include "Sonalith/ASR/Parakeet/SlidingWindow/SlidingWindowAsrManager.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/EOU/StreamingEouAsrManager.hpp"
#include "Sonalith/Shared/Download/DownloadError.hpp"
#include "Support/EouModelSet.hpp"
#include "Support/LogRecorder.hpp"
#include "Support/ScopedRegistryUse.hpp"
#include "Support/TestFiles.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

namespace sonalith {
namespace {

namespace fs = std::filesystem;
using slidingwindowtest::runClip;
using slidingwindowtest::streamClip;
using testsupport::LocalRegistry;
using testsupport::ScopedEnvironment;
using testsupport::TemporaryDirectory;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

using slidingwindowtest::kAligned;

// A data home whose models directory is empty, and a registry that serves the tiny v3 set.
class SlidingWindowAsrSessionTest : public ::testing::Test {
protected:
    // Requests made while installing the set are cleared, so counts in each test start at zero.
    void SetUp() override {
        slidingwindowtest::installTinyV3Set(source.path());
        registry.addFolder(Repo(Repo::parakeetV3).remotePath(), source.path() / "parakeet-tdt-0.6b-v3");
        registry.clearRequests();
    }

    // The models directory the session reads under the temporary data home.
    fs::path modelsDirectory() const { return dataHome.path() / "Sonalith" / "Models"; }

    // Counts how many times the session logged a model load.
    size_t loadLines(const std::vector<std::string>& lines) {
        return static_cast<size_t>(std::count(lines.begin(), lines.end(), "INFO Loading ASR models for session..."));
    }

    TemporaryDirectory dataHome;
    // Redirecting XDG_DATA_HOME keeps every model the session stores inside the temporary
    // directory.
    ScopedEnvironment xdg{"XDG_DATA_HOME", dataHome.path().c_str()};
    TemporaryDirectory source;
    LocalRegistry registry;
    testsupport::ScopedRegistryUse registryUse{registry};
};

// The first stream downloads the set. The second must neither request anything nor load again.
TEST_F(SlidingWindowAsrSessionTest, twoSourcesShareOneModelSetLoadedOnce) {
    SlidingWindowAsrSession session;
    testing::LogRecorder log("SlidingWindowSession");
    auto microphone = session.createStream(AudioSource::microphone, kAligned);
    const size_t requests = registry.requestCount();
    EXPECT_GT(requests, 0u);
    auto system = session.createStream(AudioSource::system, kAligned);
    EXPECT_EQ(registry.requestCount(), requests);
    EXPECT_EQ(loadLines(log.lines()), 1u);
    ASSERT_NE(microphone, system);
    EXPECT_EQ(system->source(), AudioSource::system);
    EXPECT_EQ(session.activeStreams().size(), 2u);

    streamClip(*microphone, runClip({{10, 20, 104}, {30, 40, 105}}, 100));
    streamClip(*system, runClip({{10, 20, 106}}, 100));
    EXPECT_EQ(microphone->finish(), "quick brown");
    EXPECT_EQ(system->finish(), "fox");
}

// An existing recogniser is returned as it is: the new config is ignored and only a warning is
// logged.
TEST_F(SlidingWindowAsrSessionTest, aSecondRequestForASourceReturnsItsRecogniser) {
    SlidingWindowAsrSession session;
    auto first = session.createStream(AudioSource::microphone, kAligned);
    testing::LogRecorder log("SlidingWindowSession");
    auto second = session.createStream(AudioSource::microphone, SlidingWindowAsrConfig::streaming());
    EXPECT_EQ(first, second);
    EXPECT_EQ(second->config(), kAligned);
    EXPECT_THAT(log.lines(), ElementsAre("WARN Stream already exists for source: microphone. Returning existing stream."));
}

// Four threads race for one source and must all receive the same shared recogniser, which the
// session then stores.
TEST_F(SlidingWindowAsrSessionTest, concurrentRequestsForOneSourceYieldOneRecogniser) {
    SlidingWindowAsrSession session;
    std::vector<std::shared_ptr<SlidingWindowAsrManager>> made(4);
    std::vector<std::thread> callers;
    for (size_t index = 0; index < made.size(); ++index) {
        callers.emplace_back([&, index] { made[index] = session.createStream(AudioSource::system, kAligned); });
    }
    for (auto& caller : callers) caller.join();
    for (const auto& manager : made) EXPECT_EQ(manager, made.front());
    EXPECT_EQ(session.getStream(AudioSource::system), made.front());
}

// A refused config stores no stream, and the loaded models are reused by the next request, so only
// one load is logged.
TEST_F(SlidingWindowAsrSessionTest, invalidSettingsStoreNothingButKeepTheModels) {
    SlidingWindowAsrSession session;
    testing::LogRecorder log("SlidingWindowSession");
    EXPECT_THROW(session.createStream(AudioSource::microphone, SlidingWindowAsrConfig::custom(12, 0.9)),
                 SlidingWindowAsrError);
    EXPECT_EQ(session.getStream(AudioSource::microphone), nullptr);
    EXPECT_NE(session.createStream(AudioSource::microphone, kAligned), nullptr);
    EXPECT_EQ(loadLines(log.lines()), 1u);
}

// With the set already cached, offline mode loads it without a single registry request.
TEST_F(SlidingWindowAsrSessionTest, aCachedSetLoadsOffline) {
    slidingwindowtest::installTinyV3Set(modelsDirectory());
    ModelHub::setOfflineMode(true);
    SlidingWindowAsrSession session;
    EXPECT_NE(session.createStream(AudioSource::microphone, kAligned), nullptr);
    EXPECT_EQ(registry.requestCount(), 0u);

    // With the cache removed and offline mode on, both loadModels and createStream throw
    // DownloadError, and nothing is stored.
    SlidingWindowAsrSession empty;
    fs::remove_all(modelsDirectory());
    EXPECT_THROW(empty.loadModels(), DownloadError);
    EXPECT_THROW(empty.createStream(AudioSource::system, kAligned), DownloadError);
    EXPECT_EQ(empty.getStream(AudioSource::system), nullptr);
}

// Removing what was never created logs nothing beyond cleanup's own two lines.
TEST_F(SlidingWindowAsrSessionTest, removingAndCleaningUpForgetWithoutStopping) {
    SlidingWindowAsrSession session;
    auto lines = testing::logLinesDuring("SlidingWindowSession", [&] {
        session.removeStream(AudioSource::system);
        session.removeEngine(AudioSource::system);
        session.cleanup();
    });
    EXPECT_THAT(lines, ElementsAre("INFO Cleaning up SlidingWindowAsrSession...",
                                   "INFO SlidingWindowAsrSession cleanup complete"));

    auto held = session.createStream(AudioSource::microphone, kAligned);
    streamClip(*held, runClip({{10, 20, 104}}, 200));  // 16 s: the first window is decoded at once
    while (held->processedChunks() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    lines = testing::logLinesDuring("SlidingWindowSession", [&] { session.cleanup(); });
    EXPECT_THAT(lines, Contains("INFO Cancelled stream for source: microphone"));
    EXPECT_TRUE(session.activeStreams().empty());
    // The held recogniser still works after cleanup: its input is finished, so it keeps only the
    // text from before.
    streamClip(*held, runClip({{10, 20, 105}}, 50));  // dropped: the input is finished
    EXPECT_EQ(held->finish(), "quick");

    testing::LogRecorder log("SlidingWindowSession");
    // cleanup drops the models, so the next stream loads the set again.
    session.createStream(AudioSource::microphone, kAligned);  // loads the set anew
    EXPECT_EQ(loadLines(log.lines()), 1u);
    session.removeStream(AudioSource::microphone);
    EXPECT_THAT(log.lines(), Contains("INFO Removed stream for source: microphone"));
}

TEST_F(SlidingWindowAsrSessionTest, enginesAreMadeByVariantAndKeptPerSource) {
    // Only the 160 ms EOU set is cached, so only that engine can be built offline.
    testsupport::writeEouSet(modelsDirectory() / "parakeet-eou-streaming" / "parakeet-eou-streaming" / "160ms",
                             testsupport::EouSetLatency::ms160);
    ModelHub::setOfflineMode(true);
    SlidingWindowAsrSession session;
    testing::LogRecorder log("SlidingWindowSession");
    auto engine = session.createEngine(StreamingModelVariant::parakeetEou160ms, AudioSource::microphone);
    ASSERT_NE(dynamic_cast<StreamingEouAsrManager*>(engine.get()), nullptr);
    // A second engine for the same source returns the first, whatever variant is asked for.
    EXPECT_EQ(session.createEngine(StreamingModelVariant::nemotron560ms, AudioSource::microphone), engine);
    EXPECT_THAT(log.lines(), ElementsAre("INFO Creating Parakeet EOU 120M (160ms) engine for source: microphone",
                                         "WARN Engine already exists for source: microphone. Returning existing engine."));

    // The 320 ms set is not in the models directory and offline mode blocks its download.
    EXPECT_THROW(session.createEngine(StreamingModelVariant::parakeetEou320ms, AudioSource::system), DownloadError);
    // A failed download stores no engine for the source.
    EXPECT_EQ(session.getEngine(AudioSource::system), nullptr);

    // cleanup resets each engine and forgets it.
    auto lines = testing::logLinesDuring("SlidingWindowSession", [&] { session.cleanup(); });
    EXPECT_THAT(lines, Contains("INFO Reset engine for source: microphone"));
    EXPECT_EQ(session.getEngine(AudioSource::microphone), nullptr);
}

}  // namespace
}  // namespace sonalith
