#include "KestSpeech/DictationService.hpp"

#include "Support/Base64Text.hpp"
#include "Support/StandardStreamCapture.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace kest {
void PrintTo(const Reply& r, std::ostream* os) {
    *os << "{id=" << r.id << " installed=" << (r.installed ? (*r.installed ? "true" : "false") : "-")
        << " text=" << r.text.value_or("-") << " error=" << r.error.value_or("-") << "}";
}
}  // namespace kest

namespace {

using kest::Reply;
using kest::Request;
using kest::serviceErrorText;

constexpr const char* goodEndpoint = "https://127.0.0.1:9/api/local-models/hub";

// A clip of `samples` zero samples, as Base64.
std::string silentClip(size_t samples) { return sonalith::testsupport::base64Encode(std::string(samples * 2, '\0')); }

// Records every call the service makes and answers as the test scripts it.
struct ScriptedEngine : kest::DictationEngine {
    struct Recognizer : kest::DictationRecognizer {
        explicit Recognizer(ScriptedEngine& engine, int generation) : engine(engine), generation(generation) {}
        std::string transcribe(const std::vector<float>& samples) override {
            engine.lastSampleCount = samples.size();
            if (engine.transcribeFails) throw std::runtime_error("engine detail that must not leak");
            return engine.transcript + "#" + std::to_string(generation);
        }
        ScriptedEngine& engine;
        int generation;
    };

    std::filesystem::path modelsFolder() override { return "/models/parakeet-v3"; }
    bool modelsExist(const std::filesystem::path&) override { return filesPresent; }
    void setOfflineMode(bool isOffline) override { offlineMode = isOffline; offlineChanges.push_back(isOffline); }
    void setRegistryBaseUrl(const std::string& url) override { registryUrl = url; }
    std::unique_ptr<kest::DictationRecognizer> downloadAndLoad() override {
        EXPECT_FALSE(offlineMode) << "a download must run with offline mode lifted";
        ++downloads;
        if (downloadFails) throw std::runtime_error("no network");
        filesPresent = true;
        return std::make_unique<Recognizer>(*this, ++generations);
    }
    std::unique_ptr<kest::DictationRecognizer> loadFromCache() override {
        EXPECT_TRUE(offlineMode);
        ++cacheLoads;
        if (cacheLoadFails) throw std::runtime_error("corrupt");
        return std::make_unique<Recognizer>(*this, ++generations);
    }

    bool filesPresent = false;
    bool offlineMode = false;
    std::vector<bool> offlineChanges;
    std::string registryUrl;
    bool downloadFails = false;
    bool cacheLoadFails = false;
    bool transcribeFails = false;
    std::string transcript = "hello";
    int downloads = 0;
    int cacheLoads = 0;
    int generations = 0;
    size_t lastSampleCount = 0;
};

class DictationServiceTest : public ::testing::Test {
protected:
    Reply send(std::string method, std::optional<std::string> pcm = std::nullopt,
               std::optional<std::string> endpoint = std::nullopt) {
        engine.offlineMode = true;  // as `run` leaves it before the first request
        return service.handle(Request{.id = ++lastId, .method = std::move(method), .pcm = std::move(pcm),
                                      .modelEndpoint = std::move(endpoint)});
    }

    static Reply error(int64_t id, std::optional<bool> installed = std::nullopt) {
        return Reply{.id = id, .installed = installed, .error = serviceErrorText};
    }

    ScriptedEngine engine;
    kest::DictationService service{engine};
    int64_t lastId = 0;
};

TEST_F(DictationServiceTest, statusReportsFilePresence) {
    EXPECT_EQ(send("status"), (Reply{.id = 1, .installed = false}));
    engine.filesPresent = true;
    EXPECT_EQ(send("status"), (Reply{.id = 2, .installed = true}));
}

TEST_F(DictationServiceTest, unknownMethodsAndWrongCaseAreErrors) {
    EXPECT_EQ(send("Status"), error(1));
    EXPECT_EQ(send("shutdown"), error(2));
}

TEST_F(DictationServiceTest, prepareRejectsBadEndpointsWithoutTouchingTheEngine) {
    EXPECT_EQ(send("prepare"), error(1));
    EXPECT_EQ(send("prepare", std::nullopt, "http://h/api/local-models/hub"), error(2));
    EXPECT_EQ(engine.registryUrl, "");
    EXPECT_TRUE(engine.offlineChanges.empty());
    EXPECT_EQ(engine.downloads, 0);
}

TEST_F(DictationServiceTest, prepareDownloadsLoadsAndRestoresOfflineMode) {
    EXPECT_EQ(send("prepare", std::nullopt, goodEndpoint), (Reply{.id = 1, .installed = true}));
    EXPECT_EQ(engine.registryUrl, goodEndpoint);
    EXPECT_EQ(engine.offlineChanges, (std::vector<bool>{false, true}));
    EXPECT_TRUE(engine.offlineMode);
    EXPECT_EQ(send("transcribe", silentClip(4'800)).text, "hello#1");
}

TEST_F(DictationServiceTest, failedPrepareKeepsTheEarlierRecognizerAndOfflineMode) {
    ASSERT_EQ(send("prepare", std::nullopt, goodEndpoint).installed, true);
    engine.downloadFails = true;
    EXPECT_EQ(send("prepare", std::nullopt, "https://other/api/local-models/hub"), error(2));
    EXPECT_TRUE(engine.offlineMode);
    EXPECT_EQ(engine.registryUrl, "https://other/api/local-models/hub");
    EXPECT_EQ(send("transcribe", silentClip(4'800)).text, "hello#1");
}

TEST_F(DictationServiceTest, failedPrepareLogsItsReasonToStandardErrorOnly) {
    engine.downloadFails = true;
    Reply reply;
    const auto captured =
        sonalith::testing::captureStandardStreams([&] { reply = send("prepare", std::nullopt, goodEndpoint); });
    EXPECT_EQ(reply, error(1));
    EXPECT_EQ(captured.standardOutput, "");
    // One line: the time, then the level, the category and the reason.
    const std::string& line = captured.standardError;
    ASSERT_TRUE(line.starts_with("[")) << line;
    EXPECT_EQ(line.substr(line.find("] ") + 2), "[ERROR] [Sonalith.DictationService] Prepare failed: no network\n");
}

TEST_F(DictationServiceTest, warmLoadsOnceAndNeedsTheFiles) {
    EXPECT_EQ(send("warm"), error(1));
    engine.filesPresent = true;
    EXPECT_EQ(send("warm"), (Reply{.id = 2, .installed = true}));
    EXPECT_EQ(send("warm"), (Reply{.id = 3, .installed = true}));
    EXPECT_EQ(engine.cacheLoads, 1);
    engine.filesPresent = false;  // files removed after a warm: the kept recogniser does not help
    EXPECT_EQ(send("warm"), error(4));
    EXPECT_EQ(send("transcribe", silentClip(4'800)), error(5));
    EXPECT_EQ(send("status"), (Reply{.id = 6, .installed = false}));
}

TEST_F(DictationServiceTest, failedCacheLoadKeepsNoRecognizer) {
    engine.filesPresent = true;
    engine.cacheLoadFails = true;
    EXPECT_EQ(send("warm"), error(1));
    EXPECT_FALSE(service.holdsRecognizer());
    engine.cacheLoadFails = false;
    EXPECT_EQ(send("warm").installed, true);
    EXPECT_TRUE(service.holdsRecognizer());
}

TEST_F(DictationServiceTest, badClipStillLoadsAndKeepsTheRecognizer) {
    engine.filesPresent = true;
    EXPECT_EQ(send("transcribe"), error(1, true));
    EXPECT_EQ(send("transcribe", "AAAA\nAAAA"), error(2, true));
    EXPECT_EQ(send("transcribe", silentClip(4'799)), error(3, true));
    EXPECT_EQ(engine.cacheLoads, 1);
    EXPECT_EQ(send("warm"), (Reply{.id = 4, .installed = true}));
}

TEST_F(DictationServiceTest, transcribeAnswersTheTextAndHidesEngineErrors) {
    engine.filesPresent = true;
    engine.transcript = "a/b";
    EXPECT_EQ(send("transcribe", silentClip(4'800)), (Reply{.id = 1, .installed = true, .text = "a/b#1"}));
    EXPECT_EQ(engine.lastSampleCount, 4'800u);
    engine.transcribeFails = true;
    EXPECT_EQ(send("transcribe", silentClip(4'800)), error(2, true));
}

}  // namespace
