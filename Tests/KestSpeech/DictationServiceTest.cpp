/*
 * Unit tests of `DictationService::handle`, run against a scripted engine rather than a real
 * model. `ScriptedEngine` records offline-mode changes, the registry URL, download and cache-load
 * counts, and the last sample count. It throws wherever a test raises a fail flag, and its
 * recognizers tag each transcript with a generation number, so a reply shows which load produced
 * it. The fixture sends each request with the next id and offline mode on, then compares whole
 * `Reply` values. Errors must always carry the single `serviceErrorText`, and the parameterised
 * cases capture the standard streams to check that each error's reason appears as one line on
 * standard error only.
 */
#include "KestSpeech/DictationService.hpp"

#include "Support/Base64Text.hpp"
#include "Support/StandardStreamCapture.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

namespace kest {
// Gives gtest a readable `Reply` in failure messages, with "-" for an absent optional; it sits in
// namespace `kest` so argument-dependent lookup finds it.
void PrintTo(const Reply& r, std::ostream* os) {
    *os << "{id=" << r.id << " installed=" << (r.installed ? (*r.installed ? "true" : "false") : "-")
        << " text=" << r.text.value_or("-") << " error=" << r.error.value_or("-") << "}";
}
}  // namespace kest

namespace {

using kest::Reply;
using kest::Request;
using kest::serviceErrorText;

// The shape the service accepts: https, a host and exactly the hub path; the scripted engine only
// records the URL, so nothing connects to it.
constexpr const char* goodEndpoint = "https://127.0.0.1:9/api/local-models/hub";

// A clip of `samples` zero samples, as Base64.
std::string silentClip(size_t samples) { return sonalith::testsupport::base64Encode(std::string(samples * 2, '\0')); }

// Records every call the service makes and answers as the test scripts it.
struct ScriptedEngine : kest::DictationEngine {
    // The recognizer holds a reference to its engine, so the engine must outlive it, and it reads
    // the engine's flags at call time, so a test can make transcription fail after a load.
    struct Recognizer : kest::DictationRecognizer {
        explicit Recognizer(ScriptedEngine& engine, int generation) : engine(engine), generation(generation) {}
        // The sample count is recorded before any throw; the result is transcript, "#", then
        // generation, for example "hello#1" from the first load.
        std::string transcribe(const std::vector<float>& samples) override {
            engine.lastSampleCount = samples.size();
            // The test `transcribeAnswersTheTextAndHidesEngineErrors` checks that this text never
            // reaches the reply; the `recognizerFails` reason case shows it on standard error.
            if (engine.transcribeFails) throw std::runtime_error("engine detail that must not leak");
            return engine.transcript + "#" + std::to_string(generation);
        }
        ScriptedEngine& engine;
        int generation;
    };

    // This path appears in the "not installed in" reasons.
    std::filesystem::path modelsFolder() override { return "/models/parakeet-v3"; }
    bool modelsExist(const std::filesystem::path&) override { return filesPresent; }
    // `offlineChanges` keeps every call in order, so a test can check that offline mode is lifted
    // and then restored.
    void setOfflineMode(bool isOffline) override { offlineMode = isOffline; offlineChanges.push_back(isOffline); }
    void setRegistryBaseUrl(const std::string& url) override { registryUrl = url; }
    // A successful download marks the files present, so later status and warm requests see an
    // installed set, and it hands out a recognizer with the next generation.
    std::unique_ptr<kest::DictationRecognizer> downloadAndLoad() override {
        EXPECT_FALSE(offlineMode) << "a download must run with offline mode lifted";
        ++downloads;
        if (downloadFails) throw std::runtime_error("no network");
        filesPresent = true;
        return std::make_unique<Recognizer>(*this, ++generations);
    }
    // Loading from the cache is expected only while offline mode is on.
    std::unique_ptr<kest::DictationRecognizer> loadFromCache() override {
        EXPECT_TRUE(offlineMode);
        ++cacheLoads;
        if (cacheLoadFails) throw std::runtime_error("corrupt");
        return std::make_unique<Recognizer>(*this, ++generations);
    }

    // `filesPresent` is what `modelsExist` reports for any path.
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
    // `generations` counts recognizers made by either load.
    int generations = 0;
    size_t lastSampleCount = 0;
};

class DictationServiceTest : public ::testing::Test {
protected:
    // The id is pre-incremented, so a test's first request has id 1, matching the ids in its
    // expected replies.
    Reply send(std::string method, std::optional<std::string> pcm = std::nullopt,
               std::optional<std::string> endpoint = std::nullopt) {
        engine.offlineMode = true;  // as `run` leaves it before the first request
        return service.handle(Request{.id = ++lastId, .method = std::move(method), .pcm = std::move(pcm),
                                      .modelEndpoint = std::move(endpoint)});
    }

    // An error reply has only the id, the optional installed flag and the one shared text, never
    // the reason.
    static Reply error(int64_t id, std::optional<bool> installed = std::nullopt) {
        return Reply{.id = id, .installed = installed, .error = serviceErrorText};
    }

    ScriptedEngine engine;
    // `engine` is declared before `service`, so it is constructed first and exists when `service`
    // is built from it.
    kest::DictationService service{engine};
    int64_t lastId = 0;
};

TEST_F(DictationServiceTest, statusReportsFilePresence) {
    // Status answers from `modelsExist` alone, without loading anything.
    EXPECT_EQ(send("status"), (Reply{.id = 1, .installed = false}));
    engine.filesPresent = true;
    EXPECT_EQ(send("status"), (Reply{.id = 2, .installed = true}));
}

TEST_F(DictationServiceTest, unknownMethodsAndWrongCaseAreErrors) {
    // Method names match exactly: "Status" differs from "status".
    EXPECT_EQ(send("Status"), error(1));
    EXPECT_EQ(send("shutdown"), error(2));
}

TEST_F(DictationServiceTest, prepareRejectsBadEndpointsWithoutTouchingTheEngine) {
    EXPECT_EQ(send("prepare"), error(1));
    // An absent endpoint and an http one are both refused before the registry URL, offline mode or
    // a download is touched.
    EXPECT_EQ(send("prepare", std::nullopt, "http://h/api/local-models/hub"), error(2));
    EXPECT_EQ(engine.registryUrl, "");
    EXPECT_TRUE(engine.offlineChanges.empty());
    EXPECT_EQ(engine.downloads, 0);
}

TEST_F(DictationServiceTest, prepareDownloadsLoadsAndRestoresOfflineMode) {
    EXPECT_EQ(send("prepare", std::nullopt, goodEndpoint), (Reply{.id = 1, .installed = true}));
    EXPECT_EQ(engine.registryUrl, goodEndpoint);
    // Offline mode is lifted for the download and then turned back on.
    EXPECT_EQ(engine.offlineChanges, (std::vector<bool>{false, true}));
    EXPECT_TRUE(engine.offlineMode);
    // "hello#1" shows that the recognizer from prepare's download answers, with no cache load.
    EXPECT_EQ(send("transcribe", silentClip(4'800)).text, "hello#1");
}

TEST_F(DictationServiceTest, failedPrepareKeepsTheEarlierRecognizerAndOfflineMode) {
    ASSERT_EQ(send("prepare", std::nullopt, goodEndpoint).installed, true);
    engine.downloadFails = true;
    // The registry URL is already set to the new value when the download throws; offline mode
    // comes back, and the generation-1 recognizer still answers.
    EXPECT_EQ(send("prepare", std::nullopt, "https://other/api/local-models/hub"), error(2));
    EXPECT_TRUE(engine.offlineMode);
    EXPECT_EQ(engine.registryUrl, "https://other/api/local-models/hub");
    EXPECT_EQ(send("transcribe", silentClip(4'800)).text, "hello#1");
}

// Every error reply has its reason on standard error, one line, while the reply stays the
// service's one text.
struct ReasonCase {
    const char* name;
    std::function<void(ScriptedEngine&)> arrange;
    std::string method;
    std::optional<std::string> pcm;
    std::optional<std::string> endpoint;
    std::optional<bool> installed;
    std::string reason;
};

// Each case gets a fresh engine and service, so its single request has id 1.
class DictationServiceReasonTest : public DictationServiceTest, public ::testing::WithParamInterface<ReasonCase> {};

TEST_P(DictationServiceReasonTest, logsTheReasonOfEveryErrorReply) {
    // `arrange` sets engine flags before the request is sent.
    GetParam().arrange(engine);
    Reply reply;
    const auto captured = sonalith::testing::captureStandardStreams(
        [&] { reply = send(GetParam().method, GetParam().pcm, GetParam().endpoint); });
    EXPECT_EQ(reply, error(1, GetParam().installed));
    EXPECT_EQ(captured.standardOutput, "");
    const std::string& line = captured.standardError;
    ASSERT_TRUE(line.starts_with("[")) << line;
    // The line opens with a bracketed time stamp; everything after its first "] " must be exactly
    // the level, the category, the reason and one newline.
    EXPECT_EQ(line.substr(line.find("] ") + 2), "[ERROR] [Sonalith.DictationService] " + GetParam().reason + "\n");
}

const auto installed = [](ScriptedEngine& engine) { engine.filesPresent = true; };
const auto nothing = [](ScriptedEngine&) {};
// The tail shared by every clip-size reason after the byte count.
const std::string clipRule = " bytes; it must hold an even count from 9600 to 3840000";

// The `unknownMethod` case shows a control character in the method echoed as \x0A, which keeps the
// reason on one line; "AAA=" decodes to 2 bytes.
INSTANTIATE_TEST_SUITE_P(
    Reasons, DictationServiceReasonTest,
    ::testing::Values(
        ReasonCase{"unknownMethod", nothing, "shut\ndown", {}, {}, {}, "Unknown method \"shut\\x0Adown\""},
        ReasonCase{"prepareWithoutEndpoint", nothing, "prepare", {}, {}, {},
                   "Prepare failed: the request names no modelEndpoint"},
        ReasonCase{"prepareOverHttp", nothing, "prepare", {}, "http://h/api/local-models/hub", {},
                   "Prepare failed: modelEndpoint must be an https URL with a host and the path "
                   "/api/local-models/hub, without user, password, query or fragment"},
        ReasonCase{"prepareOnAnotherPath", nothing, "prepare", {}, "https://user:secret@h/api", {},
                   "Prepare failed: modelEndpoint must be an https URL with a host and the path "
                   "/api/local-models/hub, without user, password, query or fragment"},
        ReasonCase{"prepareFails", [](ScriptedEngine& e) { e.downloadFails = true; }, "prepare", {}, goodEndpoint, {},
                   "Prepare failed: no network"},
        ReasonCase{"warmWithoutSet", nothing, "warm", {}, {}, {},
                   "Warm failed: the model set is not installed in /models/parakeet-v3"},
        ReasonCase{"warmLoadFails", [](ScriptedEngine& e) { e.filesPresent = e.cacheLoadFails = true; }, "warm", {},
                   {}, {}, "Warm failed: corrupt"},
        ReasonCase{"transcribeWithoutSet", nothing, "transcribe", silentClip(4'800), {}, {},
                   "Transcribe failed: the model set is not installed in /models/parakeet-v3"},
        ReasonCase{"transcribeLoadFails", [](ScriptedEngine& e) { e.filesPresent = e.cacheLoadFails = true; },
                   "transcribe", silentClip(4'800), {}, {}, "Transcribe failed: corrupt"},
        ReasonCase{"noPcm", installed, "transcribe", {}, {}, true, "Transcribe failed: the request has no pcm"},
        ReasonCase{"notBase64", installed, "transcribe", "AAAA\nAAAA", {}, true,
                   "Transcribe failed: pcm is not strict Base64"},
        ReasonCase{"twoBytes", installed, "transcribe", "AAA=", {}, true, "Transcribe failed: the clip holds 2" + clipRule},
        ReasonCase{"oddBytes", installed, "transcribe", sonalith::testsupport::base64Encode(std::string(9'601, '\0')),
                   {}, true, "Transcribe failed: the clip holds 9601" + clipRule},
        ReasonCase{"recognizerFails", [](ScriptedEngine& e) { e.filesPresent = e.transcribeFails = true; },
                   "transcribe", silentClip(4'800), {}, true, "Transcribe failed: engine detail that must not leak"}),
    [](const auto& info) { return std::string(info.param.name); });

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
    // Only the text after the time stamp is compared, since the time differs on each run.
    EXPECT_EQ(line.substr(line.find("] ") + 2), "[ERROR] [Sonalith.DictationService] Prepare failed: no network\n");
}

TEST_F(DictationServiceTest, warmLoadsOnceAndNeedsTheFiles) {
    EXPECT_EQ(send("warm"), error(1));
    engine.filesPresent = true;
    EXPECT_EQ(send("warm"), (Reply{.id = 2, .installed = true}));
    EXPECT_EQ(send("warm"), (Reply{.id = 3, .installed = true}));
    // The second warm reuses the held recognizer instead of loading again.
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
    // A failed cache load leaves no recognizer, so the next warm loads anew.
    EXPECT_FALSE(service.holdsRecognizer());
    engine.cacheLoadFails = false;
    EXPECT_EQ(send("warm").installed, true);
    EXPECT_TRUE(service.holdsRecognizer());
}

TEST_F(DictationServiceTest, badClipStillLoadsAndKeepsTheRecognizer) {
    engine.filesPresent = true;
    // A missing pcm, non-strict Base64 and 4799 samples (9598 bytes, under the minimum) all fail
    // after the load, so each reply says installed and the cache is loaded once.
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
    // 4800 samples make 9600 bytes, which decode into 4800 floats.
    EXPECT_EQ(engine.lastSampleCount, 4'800u);
    engine.transcribeFails = true;
    // Once the recognizer throws, the reply carries only the shared error text.
    EXPECT_EQ(send("transcribe", silentClip(4'800)), error(2, true));
}

}  // namespace
