/*
 * Tests for the Paraformer and SenseVoice offline model sets as they exist on disk: exact parsing
 * of precision names, completeness checks that look only at bundle and vocabulary names, both
 * vocab.json forms, and loading that falls back from a compiled bundle to a package. The fixture
 * tests send every download to a local registry and write into a temporary data home. They cover
 * first fetches, skipped refetches, offline refusal, forced downloads that fail or succeed, and
 * two downloads of one set that must run one after the other. Shared helpers write the synthetic
 * sets and record log lines or standard streams around each call.
 */
#include "Sonalith/ASR/Paraformer/ParaformerManager.hpp"
#include "Sonalith/ASR/Paraformer/ParaformerModels.hpp"
#include "Sonalith/ASR/Parakeet/ASRError.hpp"
#include "Sonalith/ASR/SenseVoice/SenseVoiceManager.hpp"
#include "Sonalith/ASR/SenseVoice/SenseVoiceModels.hpp"
#include "Sonalith/Shared/Download/DownloadError.hpp"
#include "Platform/ModelRuntime/Model.hpp"
#include "Support/LogRecorder.hpp"
#include "Support/ModelPackageWriter.hpp"
#include "Support/OfflineAsrModelSets.hpp"
#include "Support/ScopedEnvironment.hpp"
#include "Support/ScopedRegistryUse.hpp"
#include "Support/TestFiles.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <thread>

namespace sonalith {
namespace {

namespace fs = std::filesystem;
using ::testing::StrEq;
using ::testing::ThrowsMessage;
using testsupport::TemporaryDirectory;

// Creates empty directories under the bundle names, which is enough for the completeness checks
// below: no bundle contents are needed for modelsExist to report true.
void touchBundles(const fs::path& folder, std::initializer_list<const char*> names) {
    for (const char* name : names) fs::create_directories(folder / name);
}

// Parsing is an exact, case-sensitive match, so "INT8" is rejected. "fp32" is a valid SenseVoice
// encoder precision but not a Paraformer one.
TEST(OfflineModelSetsTest, precisionsReadExactRawValues) {
    EXPECT_EQ(ParaformerPrecision::fromRawValue("int8"), ParaformerPrecision(ParaformerPrecision::int8));
    EXPECT_FALSE(ParaformerPrecision::fromRawValue("INT8").has_value());
    EXPECT_FALSE(ParaformerPrecision::fromRawValue("fp32").has_value());
    EXPECT_EQ(SenseVoiceEncoderPrecision::fromRawValue("fp32"), SenseVoiceEncoderPrecision(SenseVoiceEncoderPrecision::fp32));
}

TEST(OfflineModelSetsTest, completenessLooksOnlyAtThePrecisionsNames) {
    TemporaryDirectory folder;
    // The unsuffixed encoder and decoder belong to fp16 and the _int8 ones to int8. The
    // preprocessor and CifAlphas bundles are shared by both precisions.
    touchBundles(folder.path(), {"ParaformerPreprocessor.mlmodelc", "ParaformerEncoder.mlmodelc", "ParaformerEncoder_int8.mlmodelc",
                                 "ParaformerCifAlphas.mlmodelc", "ParaformerDecoder.mlmodelc", "ParaformerDecoder_int8.mlmodelc"});
    EXPECT_FALSE(ParaformerModels::modelsExist(folder.path(), ParaformerPrecision::fp16));  // no vocabulary
    // An empty array is enough, since the completeness check needs only the file to be present and
    // does not require any tokens.
    testsupport::writeFile(folder.path() / "vocab.json", "[]");
    EXPECT_TRUE(ParaformerModels::modelsExist(folder.path(), ParaformerPrecision::fp16));
    // Removing the unsuffixed decoder breaks only fp16, so int8 stays complete through
    // ParaformerDecoder_int8.
    fs::remove_all(folder.path() / "ParaformerDecoder.mlmodelc");
    EXPECT_FALSE(ParaformerModels::modelsExist(folder.path(), ParaformerPrecision::fp16));
    EXPECT_TRUE(ParaformerModels::modelsExist(folder.path(), ParaformerPrecision::int8));

    TemporaryDirectory sense;
    // Only the int8 encoder is present, so fp16 and fp32 each fail on their own missing encoder
    // name while the shared preprocessor and vocabulary are there.
    touchBundles(sense.path(), {"SenseVoicePreprocessor.mlmodelc", "SenseVoiceSmall_int8.mlmodelc"});
    testsupport::writeFile(sense.path() / "vocab.json", "[]");
    EXPECT_TRUE(SenseVoiceModels::modelsExist(sense.path(), SenseVoiceEncoderPrecision::int8));
    EXPECT_FALSE(SenseVoiceModels::modelsExist(sense.path(), SenseVoiceEncoderPrecision::fp16));
    EXPECT_FALSE(SenseVoiceModels::modelsExist(sense.path(), SenseVoiceEncoderPrecision::fp32));
}

TEST(OfflineModelSetsTest, vocabularyForms) {
    TemporaryDirectory folder;
    testsupport::writeParaformerSet(folder.path());
    struct Case { const char* name; std::string text; TokenVocabulary vocabulary; };
    // In the array form the index is the token id, so "b" gets 1. In the object form keys are read
    // as integers, so "+4" becomes 4 and "-1" stays -1, and the non-numeric key "abc" is dropped
    // without an error.
    for (const Case& test : {Case{"array", "[\"a\", \"b\", \"c\"]", {{0, "a"}, {1, "b"}, {2, "c"}}},
                             Case{"object", "{\"3\": \"x\", \"+4\": \"y\", \"-1\": \"z\", \"abc\": \"w\"}", {{3, "x"}, {4, "y"}, {-1, "z"}}}}) {
        testsupport::writeFile(folder.path() / "vocab.json", test.text);
        EXPECT_EQ(ParaformerModels::load(folder.path(), ParaformerPrecision::fp16).vocabulary, test.vocabulary) << test.name;
    }
    // An array of numbers, empty text, an object with a non-string value and a bare JSON string
    // all give the same parse error.
    for (const char* text : {"[1, 2]", "", "{\"1\": 2}", "\"text\""}) {
        testsupport::writeFile(folder.path() / "vocab.json", text);
        EXPECT_THAT([&] { ParaformerModels::load(folder.path(), ParaformerPrecision::fp16); },
                    ThrowsMessage<ASRError>(StrEq("ASR processing failed: Failed to parse vocab.json (expected array or dict)")))
            << text;
    }
}

TEST(OfflineModelSetsTest, loadingLogsAndFallsBackToAPackage) {
    TemporaryDirectory folder;
    testsupport::writeParaformerSet(folder.path());
    testsupport::writeFile(folder.path() / "vocab.json", "[\"a\", \"b\", \"c\"]");
    // The single INFO line reports the requested precision and the token count, which is 3 for the
    // three-entry array written above.
    const auto lines = testing::logLinesDuring("ParaformerModels", [&] { ParaformerModels::load(folder.path(), ParaformerPrecision::int8); });
    EXPECT_EQ(lines, std::vector<std::string>{"INFO Loaded Paraformer (encoder/decoder: int8, vocab: 3)"});

    fs::remove_all(folder.path() / "ParaformerEncoder.mlmodelc");
    // With the compiled encoder gone, load uses ParaformerEncoder.mlpackage instead. The
    // assertions below show that it yields a usable model without writing a compiled bundle back
    // into the set folder.
    testsupport::writePackage(folder.path(), testsupport::scaleModelSpec(), "ParaformerEncoder.mlpackage");
    const auto models = ParaformerModels::load(folder.path(), ParaformerPrecision::fp16);
    EXPECT_NE(models.encoder->modelDescription().input("x"), nullptr);
    EXPECT_FALSE(fs::exists(folder.path() / "ParaformerEncoder.mlmodelc"));  // compiled elsewhere
    // Compute units differ per model: the preprocessor is pinned to the CPU, while the decoder may
    // also use the Neural Engine.
    EXPECT_EQ(models.preprocessor->configuration().computeUnits, ml::ComputeUnits::cpuOnly);
    EXPECT_EQ(models.decoder->configuration().computeUnits, ml::ComputeUnits::cpuAndNeuralEngine);

    fs::remove_all(folder.path() / "ParaformerEncoder.mlpackage");
    // With neither the compiled bundle nor the package present, the error names the model without
    // any extension.
    EXPECT_THAT([&] { ParaformerModels::load(folder.path(), ParaformerPrecision::fp16); },
                ThrowsMessage<ASRError>(StrEq("ASR processing failed: Paraformer model not found: ParaformerEncoder")));
}

// Both sets served by a local registry, downloaded into a temporary data home.
class OfflineModelSetsDownloadTest : public ::testing::Test {
protected:
    // Members are built before this body runs, so XDG_DATA_HOME already points at the temporary
    // home and the hub already uses the local registry. Each source folder is filled and then
    // registered under its repository's remote path. Destruction runs in reverse order, restoring
    // the environment and registry after the temporary folders are gone.
    OfflineModelSetsDownloadTest() {
        testsupport::writeParaformerSet(paraformerSource.path());
        testsupport::writeSenseVoiceSet(senseVoiceSource.path());
        registry.addFolder(Repo(Repo::paraformerLargeZh).remotePath(), paraformerSource.path());
        registry.addFolder(Repo(Repo::senseVoiceSmall).remotePath(), senseVoiceSource.path());
    }
    // Downloads land under <data home>/Sonalith/Models, one folder per repository.
    fs::path modelsRoot() const { return home.path() / "Sonalith" / "Models"; }

    TemporaryDirectory home, paraformerSource, senseVoiceSource;
    testsupport::ScopedEnvironment dataHome{"XDG_DATA_HOME", home.path().string()};
    testsupport::LocalRegistry registry;
    testsupport::ScopedRegistryUse registryUse{registry};
};

TEST_F(OfflineModelSetsDownloadTest, bothSetsDownloadAndTranscribe) {
    std::vector<double> fractions;
    std::optional<ParaformerManager> paraformer;
    std::vector<std::string> lines;
    // Loading the manager with no local set downloads it first. The progress handler collects
    // every fraction so the test can check that the hub's reports reach the caller in
    // non-decreasing order.
    lines = testing::logLinesDuring("ParaformerModels", [&] {
        paraformer.emplace(ParaformerManager::load(ParaformerPrecision::int8,
                                                   [&](const DownloadProgress& p) { fractions.push_back(p.fractionCompleted); }));
    });
    const fs::path folder = modelsRoot() / "paraformer-large-zh";
    // Only the first two lines are compared; the test requires at least three.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "INFO Downloading Paraformer models from HuggingFace...");
    EXPECT_EQ(lines[1], "INFO Successfully downloaded Paraformer models");
    // Only int8 was requested, yet fp16 is complete too, because the Paraformer download fetches
    // both precisions.
    EXPECT_TRUE(ParaformerModels::modelsExist(folder, ParaformerPrecision::fp16));  // both precisions fetched
    ASSERT_FALSE(fractions.empty());  // the caller's handler hears the hub
    EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
    EXPECT_EQ(paraformer->transcribe(testsupport::offlineClip(testsupport::paraformerFrames({3, 4}))), "hello world");

    std::optional<SenseVoiceManager> senseVoice;
    (void)testing::captureStandardStreams([&] { senseVoice.emplace(SenseVoiceManager::load(SenseVoiceEncoderPrecision::int8)); });
    EXPECT_EQ(senseVoice->language(), 0);
    EXPECT_EQ(senseVoice->textNorm(), 15);
    EXPECT_EQ(senseVoice->transcribe(testsupport::offlineClip({3, 3, 4})), "hello world");
    const fs::path senseFolder = modelsRoot() / "sensevoice-small";
    EXPECT_TRUE(fs::exists(senseFolder / "SenseVoiceSmall_int8.mlmodelc"));
    EXPECT_FALSE(fs::exists(senseFolder / "SenseVoiceSmall.mlmodelc"));  // only the precision asked for

    // A complete set is not fetched again.
    registry.clearRequests();
    // A set that passes modelsExist is reported as present, and the cleared request counter proves
    // nothing was fetched.
    lines = testing::logLinesDuring("ParaformerModels", [&] { ParaformerModels::download(ParaformerPrecision::fp16); });
    EXPECT_EQ(lines, std::vector<std::string>{"INFO Paraformer models already present at: " + folder.string()});
    EXPECT_EQ(registry.requestCount(), 0u);
    // Without its vocabulary it is.
    fs::remove(folder / "vocab.json");
    (void)testing::captureStandardStreams([&] { ParaformerModels::download(ParaformerPrecision::fp16); });
    EXPECT_TRUE(fs::exists(folder / "vocab.json"));
}

TEST_F(OfflineModelSetsDownloadTest, offlineModeRefuses) {
    // Offline mode blocks both the plain download and the download-then-load path, and each
    // message names the repository folder.
    ModelHub::setOfflineMode(true);
    EXPECT_THAT([] { ParaformerModels::download(ParaformerPrecision::fp16); },
                ThrowsMessage<DownloadError>(StrEq("Sonalith offline mode: download(paraformer-large-zh) blocked")));
    EXPECT_THAT([] { SenseVoiceModels::downloadAndLoad(SenseVoiceEncoderPrecision::fp16); },
                ThrowsMessage<DownloadError>(StrEq("Sonalith offline mode: download(sensevoice-small) blocked")));
}

TEST_F(OfflineModelSetsDownloadTest, failedForcedDownloadKeepsTheModels) {
    (void)testing::captureStandardStreams([] { ParaformerModels::download(ParaformerPrecision::fp16); });
    const fs::path folder = modelsRoot() / "paraformer-large-zh";
    ASSERT_TRUE(ParaformerModels::modelsExist(folder, ParaformerPrecision::fp16));

    // Every registry request now fails with 404. The forced download throws, but the complete set
    // from the first download is still there afterwards.
    registry.failEveryRequest(404);
    (void)testing::captureStandardStreams([] { EXPECT_ANY_THROW(ParaformerModels::download(ParaformerPrecision::fp16, true)); });
    EXPECT_TRUE(ParaformerModels::modelsExist(folder, ParaformerPrecision::fp16));
    ModelHub::setOfflineMode(true);
    // Offline mode makes a forced download throw DownloadError as well, and the existing int8
    // bundles survive it.
    EXPECT_THROW(ParaformerModels::download(ParaformerPrecision::int8, true), DownloadError);
    EXPECT_TRUE(ParaformerModels::modelsExist(folder, ParaformerPrecision::int8));
    ModelHub::setOfflineMode(false);
    // The models root holds only the set's own folder, so neither failed attempt left a staging
    // directory behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(modelsRoot()), fs::directory_iterator()), 1);  // no staging left

    // A forced download that succeeds replaces the set with the registry's.
    registry.failEveryRequest(std::nullopt);
    // The vocabulary is overwritten with a stale value, so the check below can tell whether the
    // successful forced download replaced it with the registry's copy.
    testsupport::writeFile(folder / "vocab.json", "[\"stale\"]");
    (void)testing::captureStandardStreams([] { ParaformerModels::download(ParaformerPrecision::fp16, true); });
    EXPECT_EQ(testsupport::readFile(folder / "vocab.json"), testsupport::offlineVocabularyText());
    // The successful forced download also leaves only the set folder in the models root.
    EXPECT_EQ(std::distance(fs::directory_iterator(modelsRoot()), fs::directory_iterator()), 1);
}

TEST_F(OfflineModelSetsDownloadTest, downloadsOfOneSetTakeTurns) {
    // The first download holds still inside its first progress report; a second one started
    // meanwhile must not report (so not run) until the first is done.
    std::atomic<bool> firstIsHolding{false}, overlapped{false};
    std::atomic<int> failures{0};
    // Exceptions are counted rather than thrown, because an exception escaping a std::thread
    // function would terminate the test process.
    auto run = [&](bool force, ProgressHandler handler) {
        try {
            ParaformerModels::download(ParaformerPrecision::fp16, force, std::move(handler));
        } catch (...) {
            ++failures;
        }
    };
    (void)testing::captureStandardStreams([&] {
        // The mutable held flag belongs to this lambda copy, so only the first progress report of
        // the first download sleeps. The 300 ms window is the only time the flag is true.
        std::thread first(run, true, [&, held = false](const DownloadProgress&) mutable {
            if (held) return;
            held = true;
            firstIsHolding = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            firstIsHolding = false;
        });
        while (!firstIsHolding) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // If this handler runs while the first is still holding, both downloads were active at
        // once and overlapped is set.
        std::thread second(run, true, [&](const DownloadProgress&) {
            if (firstIsHolding) overlapped = true;
        });
        first.join();
        second.join();
    });
    EXPECT_EQ(failures.load(), 0);
    EXPECT_FALSE(overlapped.load());
    EXPECT_TRUE(ParaformerModels::modelsExist(modelsRoot() / "paraformer-large-zh", ParaformerPrecision::fp16));
    // Two forced downloads of one set still leave exactly one folder, with no leftover staging.
    EXPECT_EQ(std::distance(fs::directory_iterator(modelsRoot()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace sonalith
