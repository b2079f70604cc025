/*
 * Runs OfflineDiarizerManager end to end against a tiny model set written into a temporary models
 * root. The fixture turns ModelHub offline mode on before each test and off after it, so loads
 * read only the local folder unless a test serves a LocalRegistry. preparedManager loads the set,
 * and quietly hides console output while rethrowing any failure. The tests follow audio or a WAV
 * file through segmentation, embedding, clustering and export. They then cover failures: bad
 * settings, broken model outputs, reloads, downloads, cancellation and non-finite samples.
 */
#include "Sonalith/Diarizer/Offline/Core/OfflineDiarizerManager.hpp"

#include "Platform/ModelRuntime/Model.hpp"
#include "Sonalith/Diarizer/Offline/Core/OfflineDiarizationError.hpp"
#include "Sonalith/Repo.hpp"
#include "Sonalith/Shared/AudioWAV.hpp"
#include "Sonalith/Shared/Download/ModelHub.hpp"
#include "Support/LocalRegistry.hpp"
#include "Support/LogRecorder.hpp"
#include "Support/BrokenOutputCase.hpp"
#include "Support/ModelBundleBuilder.hpp"
#include "Support/NonFiniteValues.hpp"
#include "Support/OfflineDiarizerModelSet.hpp"
#include "Support/ScopedEnvironment.hpp"
#include "Support/ScopedRegistryUse.hpp"
#include "Support/StandardStreamCapture.hpp"
#include "Support/TestFiles.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <exception>
#include <mutex>
#include <string>
#include <vector>

namespace sonalith {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::StrEq;
using ::testing::ThrowsMessage;
using testsupport::TemporaryDirectory;

// One frame of tolerance on each segment boundary.
constexpr double kFrame = testsupport::kOfflineFrameSeconds;

struct ExpectedSegment {
    std::string speakerId;
    double start, end;
};

// The demo recording's speakers: speaker 0 is heard first, so it becomes S1.
const std::vector<ExpectedSegment> kDemoSegments{{"S1", 0.5, 7.0}, {"S2", 7.0, 13.5}, {"S1", 15.0, 21.0}, {"S2", 21.0, 28.0}};

// Stops at a count mismatch before indexing, then allows each boundary to be off by one frame.
void expectSegments(const DiarizationResult& result, const std::vector<ExpectedSegment>& expected) {
    ASSERT_EQ(result.segments.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        const TimedSpeakerSegment& segment = result.segments[i];
        EXPECT_EQ(segment.speakerId, expected[i].speakerId) << i;
        EXPECT_NEAR(segment.startTimeSeconds, expected[i].start, kFrame) << i;
        EXPECT_NEAR(segment.endTimeSeconds, expected[i].end, kFrame) << i;
    }
}

std::vector<float> demoAudio() {
    return testsupport::offlineTwoSpeakerAudio(testsupport::kOfflineDemoSeconds, testsupport::offlineDemoTurns());
}

// A models root holding the tiny set, in offline mode unless a test says otherwise.
class OfflineDiarizerManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Offline mode makes the loads below use only the folder written next.
        ModelHub::setOfflineMode(true);
        testsupport::writeOfflineDiarizerSet(repository());
    }
    void TearDown() override { ModelHub::setOfflineMode(false); }

    // The models root's subfolder named for the diarizer repository.
    fs::path repository() const { return models_.path() / Repo(Repo::diarizer).folderName(); }

    // A manager with the tiny set loaded; the loading lines stay out of the test's console.
    OfflineDiarizerManager preparedManager(OfflineDiarizerConfig config = {}) {
        OfflineDiarizerManager manager(std::move(config));
        (void)testing::captureStandardStreams([&] { manager.prepareModels(models_.path()); });
        return manager;
    }

    TemporaryDirectory models_;
};

// Runs `action` with its console lines kept out of the test's output; its failure is rethrown
// once the streams are back.
template <typename Action>
auto quietly(Action action) {
    std::exception_ptr failure;
    // result needs a default-constructible, non-void type. This is why the actions below that have
    // nothing to return return 0.
    decltype(action()) result;
    (void)testing::captureStandardStreams([&] {
        // The failure is kept rather than thrown inside the capture, so the streams are restored
        // before it reaches the test.
        try {
            result = action();
        } catch (...) {
            failure = std::current_exception();
        }
    });
    if (failure) std::rethrow_exception(failure);
    return result;
}

TEST_F(OfflineDiarizerManagerTest, twoSpeakersGiveTheirSegmentsDatabaseTimingsAndProgress) {
    OfflineDiarizerManager manager = preparedManager();
    std::mutex mutex;
    std::vector<std::pair<int64_t, int64_t>> progress;
    const DiarizationResult result = quietly([&] {
        return manager.process(demoAudio(), [&](int64_t chunk, int64_t expected) {
            std::lock_guard lock(mutex);
            progress.emplace_back(chunk, expected);
        });
    });
    expectSegments(result, kDemoSegments);
    ASSERT_TRUE(result.speakerDatabase.has_value());
    EXPECT_EQ(result.speakerDatabase->size(), 2U);
    // Each of S1 and S2 gets one 256-value entry.
    EXPECT_EQ(result.speakerDatabase->at("S1").size(), 256U);
    // Each speaker's entry lies along its own tone (VBx's soft responsibilities leave a trace of the other).
    EXPECT_GT(result.speakerDatabase->at("S1")[0], 20 * result.speakerDatabase->at("S1")[200]);
    EXPECT_GT(result.speakerDatabase->at("S2")[200], 20 * result.speakerDatabase->at("S2")[0]);
    EXPECT_FALSE(result.chunkEmbeddings.has_value());
    ASSERT_TRUE(result.timings.has_value());
    // Samples passed in memory take no loading time; the WAV case below must show a positive
    // value.
    EXPECT_EQ(result.timings->audioLoadingSeconds, 0.0);
    EXPECT_GT(result.timings->modelCompilationSeconds, 0.0);
    EXPECT_GT(result.timings->segmentationSeconds, 0.0);
    EXPECT_GT(result.timings->embeddingExtractionSeconds, 0.0);
    EXPECT_GT(result.timings->speakerClusteringSeconds, 0.0);
    EXPECT_GE(result.timings->postProcessingSeconds, 0.0);
    // 30 s in hops of 2 s: 15 windows.
    ASSERT_EQ(progress.size(), 15U);
    // Each call reports the windows done so far against the total: 1 to 15, each against 15.
    for (int64_t i = 0; i < 15; ++i) EXPECT_EQ(progress[static_cast<size_t>(i)], std::make_pair(i + 1, int64_t{15}));
}

TEST_F(OfflineDiarizerManagerTest, aWavFileGivesTheSameSegmentsAndItsDecodedCopyIsRemoved) {
    TemporaryDirectory scratch;
    // TMPDIR points at scratch, so the decoded copy lands where the test can count it.
    testsupport::ScopedEnvironment temporaryFolder("TMPDIR", scratch.path().string());
    const fs::path wav = scratch.path() / "two-speakers.wav";
    const std::vector<uint8_t> bytes = AudioWAV::data(demoAudio(), 16000, false);
    testsupport::writeFile(wav, std::string(bytes.begin(), bytes.end()));
    OfflineDiarizerManager manager = preparedManager();
    const DiarizationResult result = quietly([&] { return manager.process(wav); });
    expectSegments(result, kDemoSegments);
    EXPECT_GT(result.timings->audioLoadingSeconds, 0.0);
    // Only the WAV file remains, because the decoded copy was deleted after the run.
    EXPECT_EQ(std::distance(fs::directory_iterator(scratch.path()), fs::directory_iterator()), 1);

    // A missing file fails; the exact exception type is left open.
    EXPECT_THROW((void)quietly([&] { return manager.process(scratch.path() / "missing.wav"); }), std::exception);
}

TEST_F(OfflineDiarizerManagerTest, emptyAudioFailsWithoutProgress) {
    OfflineDiarizerManager manager = preparedManager();
    int calls = 0;
    // Empty audio fails before any window is processed, so the progress callback never runs.
    EXPECT_THAT([&] { (void)quietly([&] { return manager.process(std::vector<float>{}, [&](int64_t, int64_t) { ++calls; }); }); },
                ThrowsMessage<OfflineDiarizationError>(StrEq("No speech detected in audio")));
    EXPECT_EQ(calls, 0);
    // Speech too short for any embedding fails the same way, after segmentation.
    const std::vector<float> short_ = testsupport::offlineTwoSpeakerAudio(3.0, {{0.0, 1.0, 0}});
    EXPECT_THAT([&] { (void)quietly([&] { return manager.process(short_); }); },
                ThrowsMessage<OfflineDiarizationError>(StrEq("No speech detected in audio")));
}

TEST_F(OfflineDiarizerManagerTest, oneEmbeddingMakesOneSpeaker) {
    OfflineDiarizerManager manager = preparedManager();
    testing::LogRecorder log("OfflineDiarizer");
    const DiarizationResult result =
        quietly([&] { return manager.process(testsupport::offlineTwoSpeakerAudio(2.5, {{0.0, 2.5, 1}})); });
    expectSegments(result, {{"S1", 0.0, 2.5}});
    // With a single embedding, clustering keeps it: 1 of 1 after NaN filtering.
    EXPECT_THAT(log.lines(), Contains("DEBUG Clustering will use 1/1 embeddings (NaN filtered)"));
}

TEST_F(OfflineDiarizerManagerTest, chunkEmbeddingsAndTheExportCarryEveryWindowsSpeaker) {
    TemporaryDirectory scratch;
    OfflineDiarizerConfig config;
    config.exposeChunkEmbeddings = true;
    config.exportSettings.embeddingsPath = (scratch.path() / "embeddings.json").string();
    OfflineDiarizerManager manager = preparedManager(config);
    const DiarizationResult result = quietly([&] { return manager.process(demoAudio()); });
    ASSERT_TRUE(result.chunkEmbeddings.has_value());
    // The demo yields 24 window-speaker embeddings.
    ASSERT_EQ(result.chunkEmbeddings->size(), 24U);
    for (const ChunkEmbedding& embedding : *result.chunkEmbeddings) {
        // Slot 0 of the first windows is speaker 0, slot 1 speaker 1, and so on: the tone decides.
        EXPECT_EQ(embedding.speakerId, embedding.embedding256[0] > 0 ? "S1" : "S2") << embedding.chunkIndex;
    }
    const std::string exported = testsupport::readFile(scratch.path() / "embeddings.json");
    EXPECT_EQ(exported.front(), '[');
    // An exported entry carries cluster index 1, so labels beyond the first reach the file.
    EXPECT_NE(exported.find("\"cluster\":1"), std::string::npos);
}

TEST_F(OfflineDiarizerManagerTest, settingsAreCheckedBeforeAnyModel) {
    OfflineDiarizerConfig config;
    // 33 is one over the batch limit of 32.
    config.embedding.batchSize = 33;
    OfflineDiarizerManager manager(config);
    // The settings are refused before anything is loaded, so no models are held afterwards.
    EXPECT_THROW((void)manager.process(demoAudio()), OfflineDiarizationError);
    EXPECT_FALSE(manager.hasModels());
}

// The tiny set with one bundle replaced.
OfflineDiarizerModels tinySetWith(const fs::path& repository, const char* name, const fs::path& replacement) {
    // The set is loaded from the models root, which is the parent of the repository folder.
    OfflineDiarizerModels models;
    (void)testing::captureStandardStreams([&] { models = OfflineDiarizerModels::load(repository.parent_path()); });
    const std::shared_ptr<const ml::Model> model = ml::Model::load(replacement);
    // Only the names Segmentation and FBank are recognised; any other name returns the set
    // unchanged.
    if (std::string(name) == "Segmentation") models.segmentationModel = model;
    if (std::string(name) == "FBank") models.fbankModel = model;
    return models;
}

fs::path writeBrokenSegmentation(const fs::path& folder) {
    testsupport::ModelBundleBuilder builder;
    // Accepts batches of 1 to 32 windows of 160000 samples and reshapes each to 100 × 1600, still
    // 160000 values, a shape the manager rejects. With the demo's 15 windows the error reads [15,
    // 1, 100, 1600].
    builder.input("audio", "fp32", {-1, 1, 160000})
        .inputRange("audio", {{1, 32}, {1, 1}, {160000, 160000}})
        .op("reshape", {{"x", "audio"}, {"shape", builder.ints({-1, 1, 100, 1600})}}, {{"segments", "fp32", {-1, 1, 100, 1600}}})
        .output("segments");
    return builder.write(folder / "Broken.mlmodelc");
}

fs::path writeFbankWithoutFeatures(const fs::path& folder) {
    testsupport::ModelBundleBuilder builder;
    // relu keeps the audio's shape, and the output is named filterbank, so the fbank_features
    // output the extractor asks for is absent.
    builder.input("audio", "fp32", {1, 1, 160000}).op("relu", {{"x", "audio"}}, {{"filterbank", "fp32", {1, 1, 160000}}}).output("filterbank");
    return builder.write(folder / "NoFeatures.mlmodelc");
}

TEST_F(OfflineDiarizerManagerTest, stageFailuresReachTheCallerUnchanged) {
    TemporaryDirectory scratch;
    testsupport::ScopedEnvironment temporaryFolder("TMPDIR", scratch.path().string());
    const fs::path wav = scratch.path() / "two-speakers.wav";
    const std::vector<uint8_t> bytes = AudioWAV::data(demoAudio(), 16000, false);
    testsupport::writeFile(wav, std::string(bytes.begin(), bytes.end()));

    OfflineDiarizerManager segmentationFails;
    // initialize takes a ready set directly instead of going through prepareModels.
    segmentationFails.initialize(tinySetWith(repository(), "Segmentation", writeBrokenSegmentation(scratch.path())));
    EXPECT_THAT([&] { (void)quietly([&] { return segmentationFails.process(wav); }); },
                ThrowsMessage<OfflineDiarizationError>(StrEq("Processing failed: Unexpected segmentation output shape [15, 1, 100, 1600]")));

    OfflineDiarizerManager extractionFails;
    extractionFails.initialize(tinySetWith(repository(), "FBank", writeFbankWithoutFeatures(scratch.path())));
    EXPECT_THAT([&] { (void)quietly([&] { return extractionFails.process(wav); }); },
                ThrowsMessage<OfflineDiarizationError>(StrEq("Processing failed: FBANK model missing `fbank_features` multiarray output")));
    // Only the WAV file and the two bundles remain: both decoded copies are gone.
    EXPECT_EQ(std::distance(fs::directory_iterator(scratch.path()), fs::directory_iterator()), 3);
}

class OfflineDiarizerBrokenOutput : public OfflineDiarizerManagerTest,
                                    public ::testing::WithParamInterface<testsupport::BrokenOutputCase> {};

TEST_P(OfflineDiarizerBrokenOutput, failsTheRunInsteadOfReadingIt) {
    {
        // The alteration lasts only for the write, so the bundles on disk stay altered for the
        // load and run that follow.
        const testsupport::ScopedOutputAlteration alteration(GetParam().alteration);
        testsupport::writeOfflineDiarizerSet(repository());
    }
    OfflineDiarizerManager manager = preparedManager();
    EXPECT_THAT([&] { (void)quietly([&] { return manager.process(demoAudio()); }); },
                ThrowsMessage<OfflineDiarizationError>(StrEq(GetParam().message)));
}

// shortRho: 24 embeddings × 128 rho values make the 3072 expected, and cutting axis 1 to length 1
// leaves 24. shortEmbedding is reported under the configuration kind, not as a processing failure.
INSTANTIATE_TEST_SUITE_P(
    Table, OfflineDiarizerBrokenOutput,
    ::testing::Values(
        testsupport::BrokenOutputCase{
            "integerScores",
            {.name = "segments", .dtype = "int32"},
            "Processing failed: Segmentation model output \"segments\" is Int32, expected Float32 or Float16"},
        testsupport::BrokenOutputCase{
            "integerFeatures",
            {.name = "fbank_features", .dtype = "int32"},
            "Processing failed: FBANK model output \"fbank_features\" is Int32, expected Float32 or Float16"},
        testsupport::BrokenOutputCase{
            "halfEmbedding",
            {.name = "embedding", .dtype = "int32"},
            "Processing failed: Embedding model output \"embedding\" is Int32, expected Float32 or Float16"},
        testsupport::BrokenOutputCase{"shortEmbedding",
                                      {.name = "embedding", .length = 100, .axis = 1},
                                      "Invalid configuration: Expected 256-dim embeddings, got 100"},
        testsupport::BrokenOutputCase{"shortRho",
                                      {.name = "rho", .length = 1, .axis = 1},
                                      "Processing failed: PldaRho output holds 24 values, expected 3072"},
        testsupport::BrokenOutputCase{
            "integerRho",
            {.name = "rho", .dtype = "int32"},
            "Processing failed: PldaRho model output \"rho\" is Int32, expected Float32 or Float16"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(OfflineDiarizerManagerTest, preparedModelsAreNotLoadedTwice) {
    OfflineDiarizerManager manager = preparedManager();
    testing::LogRecorder log("OfflineDiarizer");
    // The recorder starts after the first load, so the skip message is the only line.
    manager.prepareModels(models_.path());
    EXPECT_THAT(log.lines(), ElementsAre("DEBUG Offline diarizer models already prepared; skipping load"));
}

TEST_F(OfflineDiarizerManagerTest, aFailedForcedReloadKeepsTheHeldSet) {
    OfflineDiarizerManager manager = preparedManager();
    testing::LogRecorder log("OfflineDiarizer");
    // Offline, the purged folder cannot be fetched again.
    EXPECT_THROW((void)quietly([&] {
                     // The third argument forces a reload, which clears the cached folder;
                     // offline, nothing can refill it.
                     manager.prepareModels(models_.path(), std::nullopt, true);
                     return 0;
                 }),
                 std::exception);
    EXPECT_FALSE(fs::exists(repository()));
    EXPECT_THAT(log.lines(), Contains(::testing::StartsWith("ERROR Initial offline diarizer model load failed: ")));
    // The models held before the failed reload stay loaded and still diarize the demo.
    EXPECT_TRUE(manager.hasModels());
    expectSegments(quietly([&] { return manager.process(demoAudio()); }), kDemoSegments);
}

TEST_F(OfflineDiarizerManagerTest, anOfflineLoadFailureKeepsTheCache) {
    // A corrupt segmentation program makes the offline load fail.
    testsupport::writeFile(repository() / "Segmentation.mlmodelc" / "model.mil", "not a program");
    OfflineDiarizerManager manager;
    testing::LogRecorder log("OfflineDiarizer");
    EXPECT_THROW((void)quietly([&] {
                     manager.prepareModels(models_.path());
                     return 0;
                 }),
                 std::exception);
    EXPECT_FALSE(manager.hasModels());
    // Offline, the failure leaves the other cached files on disk.
    EXPECT_TRUE(fs::exists(repository() / "Embedding.mlmodelc" / "model.mil"));
    EXPECT_TRUE(fs::exists(repository() / "plda-parameters.json"));
    const auto lines = log.lines();
    // The failure produces exactly one line, the error, and nothing else.
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_THAT(lines[0], ::testing::StartsWith("ERROR Initial offline diarizer model load failed: "));
}

TEST(OfflineDiarizerDownload, fetchesTheTinySetAndDiarizes) {
    TemporaryDirectory source, models;
    testsupport::writeOfflineDiarizerSet(source.path());
    // The registry serves the source folder under the diarizer's remote path, and
    // ScopedRegistryUse routes fetches to it while it is in scope.
    testsupport::LocalRegistry registry;
    registry.addFolder(Repo(Repo::diarizer).remotePath(), source.path());
    testsupport::ScopedRegistryUse registryUse{registry};
    OfflineDiarizerManager manager;
    testing::LogRecorder log("OfflineDiarizer");
    (void)testing::captureStandardStreams([&] { manager.prepareModels(models.path()); });
    EXPECT_THAT(log.lines(), Contains("INFO Offline diarizer models loaded from " + models.path().string()));
    // Fetched files land under speaker-diarization in the models root.
    EXPECT_TRUE(fs::exists(models.path() / "speaker-diarization" / "PldaRho.mlmodelc" / "model.mil"));
    expectSegments(quietly([&] { return manager.process(demoAudio()); }), kDemoSegments);
}

TEST(OfflineDiarizerDownload, aCancelledLoadIsNotRetried) {
    TemporaryDirectory source, models;
    testsupport::writeOfflineDiarizerSet(source.path());
    testsupport::LocalRegistry registry;
    registry.addFolder(Repo(Repo::diarizer).remotePath(), source.path());
    testsupport::ScopedRegistryUse registryUse{registry};
    std::stop_source stop;
    // Stop is requested before the call, so the transfer is cancelled.
    stop.request_stop();
    OfflineDiarizerManager manager;
    testing::LogRecorder log("OfflineDiarizer");
    EXPECT_THROW((void)quietly([&] {
                     manager.prepareModels(models.path(), std::nullopt, false, stop.get_token());
                     return 0;
                 }),
                 std::exception);  // the transfer's cancellation
    EXPECT_FALSE(manager.hasModels());
    const auto lines = log.lines();
    // A single error line shows the cancelled load is not tried a second time.
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_THAT(lines[0], ::testing::StartsWith("ERROR Initial offline diarizer model load failed: "));
}

// A failed load whose second try fails too (the registry refuses) leaves the set on disk as it
// was, the user's own file in it too.
TEST_F(OfflineDiarizerManagerTest, aFailedOnlineLoadKeepsTheSetOnDisk) {
    testsupport::writeFile(repository() / "Segmentation.mlmodelc" / "model.mil", "not a program");
    testsupport::writeFile(repository() / "notes.txt", "the user's");
    const auto before = testsupport::folderContent(repository());
    testsupport::LocalRegistry registry;
    // Every request answers 404, so the online attempt after the corrupt load fails as well.
    registry.failEveryRequest(404);
    testsupport::ScopedRegistryUse registryUse{registry};
    // The fixture turned offline mode on; this test needs the online path.
    ModelHub::setOfflineMode(false);
    OfflineDiarizerManager manager;
    EXPECT_THROW((void)quietly([&] {
                     manager.prepareModels(models_.path());
                     return 0;
                 }),
                 std::exception);
    EXPECT_FALSE(manager.hasModels());
    // The folder content, notes.txt included, must match what was there before.
    EXPECT_EQ(testsupport::folderContent(repository()), before);
}

TEST_F(OfflineDiarizerManagerTest, nonFiniteSamplesAreRefusedBeforeAnyProgress) {
    OfflineDiarizerManager manager = preparedManager();
    std::vector<float> audio = testsupport::offlineTwoSpeakerAudio(3.0, {{0.0, 3.0, 0}});
    // Index 20000 is 1.25 s in at 16000 Hz, and the error names that index.
    audio[20000] = testsupport::kNaNFloat;
    int calls = 0;
    EXPECT_THAT([&] { (void)quietly([&] { return manager.process(audio, [&](int64_t, int64_t) { ++calls; }); }); },
                ThrowsMessage<OfflineDiarizationError>(StrEq("Invalid audio: sample 20000 is not a finite number")));
    // The samples are refused before segmentation starts, so no progress is reported.
    EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace sonalith
