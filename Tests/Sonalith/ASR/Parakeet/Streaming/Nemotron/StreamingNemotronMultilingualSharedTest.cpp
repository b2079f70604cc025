// One preloaded variant shared by several recognisers, and the download of variant folders
// from the local registry.
#include "Sonalith/ASR/Parakeet/ASRError.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/Nemotron/MultilingualTestSupport.hpp"
#include "Sonalith/Repo.hpp"
#include "Sonalith/Shared/Download/DownloadError.hpp"
#include "Sonalith/Shared/Download/ModelHub.hpp"
#include "Support/LocalRegistry.hpp"
#include "Support/LogRecorder.hpp"
#include "Support/ModelPackageWriter.hpp"
#include "Support/ScopedEnvironment.hpp"
#include "Support/ScopedRegistryUse.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <thread>

namespace sonalith::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::Not;
using ::testing::StrEq;
using ::testing::ThrowsMessage;
using Manager = StreamingNemotronMultilingualAsrManager;
using testsupport::MultilingualSetOptions;

// Every test gets its own temporary directory, so folders written with writeSet must use distinct
// names within one test. SONALITH_JOINT_BATCHED_CU is set to nullptr for the fixture's lifetime,
// so a value in the outside environment cannot add to or change the preload log lines that tests
// compare exactly.
class MultilingualSharedTest : public ::testing::Test {
protected:
    // Builds a complete variant folder from the options under the test's directory and returns its
    // path, so callers can preload it or remove parts of it afterwards.
    fs::path writeSet(const std::string& name, const MultilingualSetOptions& options = {}) {
        const fs::path folder = directory.path() / name;
        testsupport::writeMultilingualSet(folder, options);
        return folder;
    }
    // Sends the whole clip in one process call and returns the text from finish. The concurrent
    // tests call it with a different recogniser on each thread.
    std::string transcribe(Manager& recognizer, const std::vector<float>& clip) {
        recognizer.process(clip);
        return recognizer.finish();
    }
    testsupport::TemporaryDirectory directory;
    testsupport::ScopedEnvironment batchedUnits{"SONALITH_JOINT_BATCHED_CU", nullptr};
};

// Each case writes its own folder and gets a fresh log recorder. It then expects either a clean
// preload or one exact error message, plus some log lines that must appear and some that must not.
// For example, argmaxOverMerged writes both the merged and the argmax fused decoders, and only the
// argmax one may be logged as loaded.
TEST_F(MultilingualSharedTest, preloadMatrix) {
    struct Case {
        const char* name;
        MultilingualSetOptions options;
        std::string error;                   // empty: the preload succeeds
        std::vector<std::string> mustLog;
        std::vector<std::string> mustNotLog;
    };
    // Logged only when a fused decoder_joint is present and neither bare half is. fusedOnly must
    // log it; fusedAndDecoder keeps the bare decoder and must not.
    const std::string lean = "INFO Lean B1 ship: bare decoder/joint omitted; using fused decode path only.";
    // The error strings are matched exactly. batchedWithOneBare asks for a batched joint while
    // only the bare decoder exists, and that fails. noDecodePath keeps the decoder but has neither
    // a joint nor a fused model, so the decoder load is still logged before the throw.
    const std::vector<Case> cases{
        {"argmaxOverMerged", {.writeDecoderJoint = true, .writeDecoderJointArgmax = true}, "",
         {"INFO Loaded shared decoder_joint_argmax.mlmodelc"}, {"INFO Loaded shared decoder_joint.mlmodelc"}},
        {"fusedOnly", {.writeDecoder = false, .writeJoint = false, .writeDecoderJoint = true}, "", {lean}, {}},
        {"fusedAndDecoder", {.writeJoint = false, .writeDecoderJoint = true}, "", {}, {lean}},
        {"barePair", {}, "", {"INFO Loaded shared decoder.mlmodelc", "INFO Loaded shared joint.mlmodelc"}, {lean}},
        {"packagedFused", {.writeDecoder = false, .writeJoint = false, .writeDecoderJointNoEncProj = true, .packages = {"decoder_joint_noencproj"}},
         "", {"INFO Compiled + loaded shared decoder_joint_noencproj.mlpackage"}, {}},
        {"batchedWithOneBare", {.writeJoint = false, .writeDecoderJoint = true, .batchedJointK = 8},
         "ASR processing failed: Smart-spec asset joint_noencproj_batched present but bare decoder/joint missing \u2014 K=4 needs both. "
         "Either add them or remove the smart-spec asset.",
         {}, {}},
        {"noDecodePath", {.writeJoint = false}, "noDecodePath", {"INFO Loaded shared decoder.mlmodelc"}, {}},
    };
    // The cases share one temporary directory, so each case's name doubles as its folder name and
    // must be unique.
    for (const Case& c : cases) {
        const fs::path folder = writeSet(c.name, c.options);
        // The recorder is created after the folder is written and before the preload, so each case
        // only sees lines from its own preload.
        LogRecorder log(kMultilingualLogCategory);
        if (c.error.empty()) {
            quietly([&] { Manager::preloadShared(folder); });
        } else {
            // noDecodePath is a marker rather than a message, because the real message embeds the
            // folder path, which is only known once writeSet has run.
            const std::string message = c.error == "noDecodePath"
                                            ? "ASR processing failed: No decode path in " + folder.string() +
                                                  ": provide a fused decoder_joint (B1/B3) or both bare decoder.mlmodelc + joint.mlmodelc."
                                            : c.error;
            // Tagging each failure with the case name shows which row of the table failed.
            EXPECT_THAT([&] { quietly([&] { Manager::preloadShared(folder); }); }, ThrowsMessage<ASRError>(StrEq(message))) << c.name;
        }
        // The log checks also run for cases that throw. Lines logged before the throw are still
        // recorded, which is what noDecodePath relies on.
        for (const auto& line : c.mustLog) EXPECT_THAT(log.lines(), Contains(line)) << c.name;
        for (const auto& line : c.mustNotLog) EXPECT_THAT(log.lines(), Not(Contains(line))) << c.name;
    }
    // A package is compiled at every preload and nothing is written into the variant folder.
    EXPECT_FALSE(fs::exists(directory.path() / "packagedFused" / "decoder_joint_noencproj.mlmodelc"));
}

// The batched-joint variable is set to lowercase cpu and the decoder variable to ALL. The exact
// log expected next shows only the batched one reported, upper-cased as CPU, even though the
// default set has no batched joint. SONALITH_DECODER_CU produces no line.
TEST_F(MultilingualSharedTest, preloadReadsOnlyTheBatchedJointsUnitsAndReportsThemWithoutIt) {
    testsupport::ScopedEnvironment batched("SONALITH_JOINT_BATCHED_CU", "cpu");
    testsupport::ScopedEnvironment decoder("SONALITH_DECODER_CU", "ALL");
    const fs::path folder = writeSet("v");
    LogRecorder log(kMultilingualLogCategory);
    quietly([&] { Manager::preloadShared(folder); });
    // The whole sequence is compared in order, so any extra, missing or reordered line fails:
    // start, config summary, the two bare models, the compute-unit line, then completion.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"INFO Preloading shared Nemotron multilingual models from " + folder.string() + "...",
                                                     "INFO Loaded multilingual config: 1120ms chunks, vocab=13087, 128 prompts",
                                                     "INFO Loaded shared decoder.mlmodelc", "INFO Loaded shared joint.mlmodelc",
                                                     "INFO SONALITH_JOINT_BATCHED_CU=CPU \u2192 MLComputeUnits.0",
                                                     "INFO Shared models preload complete \u2014 ready for N consumers"}));
}

// Each case breaks a fresh, fully written set in one way: no metadata.json, or no encoder in
// either the bundle or the package form.
TEST_F(MultilingualSharedTest, preloadErrors) {
    const fs::path noMetadata = writeSet("noMetadata", {.writeMetadata = false});
    EXPECT_THAT([&] { quietly([&] { Manager::preloadShared(noMetadata); }); },
                ThrowsMessage<ASRError>(StrEq("ASR processing failed: metadata.json not found at " + (noMetadata / "metadata.json").string() + ".")));
    // The encoder is written first and then deleted, so the folder is otherwise complete and only
    // the encoder check can fail.
    const fs::path noEncoder = writeSet("noEncoder");
    fs::remove_all(noEncoder / "encoder.mlmodelc");
    EXPECT_THAT([&] { quietly([&] { Manager::preloadShared(noEncoder); }); },
                ThrowsMessage<ASRError>(StrEq("ASR processing failed: Neither encoder.mlmodelc nor encoder.mlpackage found in " +
                                              noEncoder.string())));
    // A damaged bundle is an error even when a package sits beside it.
    const fs::path damaged = writeSet("damaged", {.damaged = {"decoder"}});
    // A valid decoder.mlpackage is placed next to the damaged decoder bundle. The preload must
    // still throw rather than fall back to the package, though the message itself is not checked.
    testsupport::writePackage(damaged, testsupport::scaleModelSpec(), "decoder.mlpackage");
    EXPECT_ANY_THROW(quietly([&] { Manager::preloadShared(damaged); }));
}

// One preload is shared by two recognisers with different languages. They then transcribe
// different clips at the same time, three rounds in a row.
TEST_F(MultilingualSharedTest, recognisersShareModelsButNotStreams) {
    // The set is assigned inside the quietly call and then returned, so shared can stay const and
    // be built once for every recogniser.
    const auto shared = [&] {
        SharedNemotronMultilingualModels set;
        quietly([&] { set = Manager::preloadShared(writeSet("v", {.batchedJointK = 4})); });
        return set;
    }();
    // A shared preload defaults to CPU plus Neural Engine with low-precision GPU accumulation
    // allowed; the fresh recogniser in the streaming tests reports the same defaults.
    EXPECT_EQ(shared.mlConfiguration.computeUnits, ml::ComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(shared.mlConfiguration.allowLowPrecisionAccumulationOnGPU);
    Manager english, german;
    quietly([&] {
        // German is set both before and after loadFromShared. The expected prompt id 2 is checked
        // after the second call.
        german.setLanguage("de");
        english.loadFromShared(shared);
        german.loadFromShared(shared);
        german.setLanguage("de");
    });
    // The recogniser that never had a language set reports prompt id 0.
    EXPECT_EQ(english.promptId(), 0);
    EXPECT_EQ(german.promptId(), 2);
    // The batchedJointK of 4 written into the preloaded set reaches the recogniser through
    // loadFromShared.
    EXPECT_EQ(english.jointNoEncProjBatchedK(), 4);
    // Each tonesAt pair is a frame and a token id: clip A puts tokens 60, 66 and 72 at frames 1,
    // 16 and 33, and clip B puts 78 and 84 at frames 4 and 20.
    const auto clipA = multilingualClip(tonesAt({{1, 60}, {16, 66}, {33, 72}}), 3);
    const auto clipB = multilingualClip(tonesAt({{4, 78}, {20, 84}}), 3);
    std::string textA, textB;
    // Each round runs both streams in parallel and then resets them. Getting the same texts and
    // languages in every round shows that neither the other stream nor an earlier round leaks into
    // the result.
    for (int round = 0; round < 3; ++round) {
        std::thread a([&] { textA = transcribe(english, clipA); });
        std::thread b([&] { textB = transcribe(german, clipB); });
        a.join();
        b.join();
        EXPECT_EQ(textA, "hello world how");
        EXPECT_EQ(textB, "are you");
        EXPECT_EQ(english.lastDecodeStats().detectedLanguage, "en");
        EXPECT_EQ(german.lastDecodeStats().detectedLanguage, "de");
        quietly([&] {
            english.reset();
            german.reset();
        });
    }
}

// With a stateful encoder the shared set only flags it; each recogniser allocates its own state
// when it loads from the shared set.
TEST_F(MultilingualSharedTest, statefulEncoderGivesEachRecogniserItsOwnState) {
    SharedNemotronMultilingualModels shared;
    LogRecorder log(kMultilingualLogCategory);
    // statefulEncoder makes the written encoder carry MLState, which the preload reports through
    // encoderIsStateful and the log line checked below.
    quietly([&] { shared = Manager::preloadShared(writeSet("stateful", {.statefulEncoder = true})); });
    EXPECT_TRUE(shared.encoderIsStateful);
    EXPECT_THAT(log.lines(), Contains("INFO Encoder has MLState \u2014 per-stream state will be allocated on consumer init"));
    Manager first, second;
    quietly([&] {
        first.loadFromShared(shared);
        second.loadFromShared(shared);
    });
    const auto clip = multilingualClip(tonesAt({{1, 60}, {20, 66}}), 2);
    std::string a, b;
    // Both threads feed the same clip at the same time. If the two recognisers shared one encoder
    // state, the two results could differ from "hello world".
    std::thread t1([&] { a = transcribe(first, clip); });
    std::thread t2([&] { b = transcribe(second, clip); });
    t1.join();
    t2.join();
    EXPECT_EQ(a, "hello world");
    EXPECT_EQ(b, "hello world");
}

// The registry holds a copy of a full source set, including packages, under latin/1120ms in the
// multilingual repo. Downloads land in root/nemotron-multilingual/latin/1120ms, which variant
// names.
class MultilingualDownloadTest : public MultilingualSharedTest {
protected:
    void SetUp() override {
        // The argmax decoder and an encoder.mlpackage are added to the source, so the registry
        // offers packages that the download is expected to skip.
        source = writeSet("source", {.writeDecoderJointArgmax = true});
        testsupport::writePackage(source, testsupport::scaleModelSpec(), "encoder.mlpackage");
        for (const auto& entry : fs::recursive_directory_iterator(source)) {
            if (entry.is_regular_file()) {
                // generic_string gives forward-slash registry paths on every platform. Only
                // regular files are added, because directories are implied by the file paths.
                registry.addFile(repo(), "latin/1120ms/" + fs::relative(entry.path(), source).generic_string(), testsupport::readFile(entry.path()));
            }
        }
        root = directory.path() / "models";
        variant = root / "nemotron-multilingual" / "latin" / "1120ms";
    }
    static std::string repo() { return Repo(Repo::nemotronMultilingual).remotePath(); }
    // Defaults to en-GB with 1120 ms chunks. Every code used in these tests, including es, pt_BR,
    // en and de, ends up in the same latin variant folder.
    fs::path download(const std::string& code = "en-GB") {
        fs::path result;
        quietly([&] { result = Manager::downloadVariant(code, 1120, root); });
        return result;
    }
    // Points id 5 at "<blank>" next to the real blank entry, which is the duplicate that
    // tokenizerHasCorruptBlankEntry reports in corruptEntryTest.
    void corruptTokenizer() {
        auto vocabulary = nlohmann::json::parse(testsupport::readFile(variant / "tokenizer.json"));
        vocabulary["5"] = "<blank>";
        testsupport::writeFile(variant / "tokenizer.json", vocabulary.dump());
    }

    // registry is declared before use, so it is built first and destroyed last, and the
    // ScopedRegistryUse never outlives it.
    testsupport::LocalRegistry registry;
    testsupport::ScopedRegistryUse use{registry};
    fs::path source, root, variant;
};

TEST_F(MultilingualDownloadTest, fetchesTheVariantWithoutPackagesAndThenWorksOffline) {
    std::vector<DownloadProgress> progress;
    // The progress callback runs during the fetch; the last report must reach a fraction of 1.0.
    quietly([&] { EXPECT_EQ(Manager::downloadVariant("es", 1120, root, [&](const DownloadProgress& p) { progress.push_back(p); }), variant); });
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back().fractionCompleted, 1.0);
    EXPECT_TRUE(fs::exists(variant / "encoder.mlmodelc" / "model.mil"));
    // The registry offers encoder.mlpackage, but only the compiled bundle is fetched.
    EXPECT_FALSE(fs::exists(variant / "encoder.mlpackage"));
    EXPECT_EQ(testsupport::readFile(variant / "tokenizer.json"), testsupport::readFile(source / "tokenizer.json"));

    // The request log is cleared before going offline, so the count of zero below covers only the
    // offline preload.
    registry.clearRequests();
    ModelHub::setOfflineMode(true);
    LogRecorder log(kMultilingualLogCategory);
    SharedNemotronMultilingualModels shared;
    // pt_BR resolves to the folder already cached by the es download, so nothing is requested and
    // the cache is announced in the log.
    quietly([&] { shared = Manager::downloadAndPreloadShared("pt_BR", 1120, root); });
    EXPECT_EQ(registry.requestCount(), 0u);
    EXPECT_THAT(log.lines(), Contains("INFO Using cached multilingual variant at " + variant.string()));
    Manager recognizer;
    quietly([&] { recognizer.loadFromShared(shared); });
    recognizer.process(multilingualClip(tonesAt({{1, 60}}), 1));
    EXPECT_EQ(recognizer.finish(), "hello");
}

TEST_F(MultilingualDownloadTest, anInterruptedFetchIsCompleted) {
    // Deleting two bundles imitates a fetch that stopped partway. The second download must restore
    // them while leaving files already present untouched.
    download();
    fs::remove_all(variant / "decoder_joint_argmax.mlmodelc");
    fs::remove_all(variant / "decoder.mlmodelc");
    registry.clearRequests();
    download();
    EXPECT_TRUE(fs::exists(variant / "decoder_joint_argmax.mlmodelc" / "model.mil"));
    // Files already there are not fetched again.
    EXPECT_EQ(registry.requestCount(testsupport::LocalRegistry::filePath(repo(), "latin/1120ms/tokenizer.json")), 0u);
    ModelHub::setOfflineMode(true);
    // Offline, with a required file missing, the download cannot complete and throws DownloadError
    // instead of returning the incomplete folder.
    fs::remove(variant / "tokenizer.json");
    EXPECT_THROW(download(), DownloadError);
}

TEST_F(MultilingualDownloadTest, corruptTokenizerIsRepairedOnlineAndKeptOffline) {
    download();
    corruptTokenizer();
    const std::string corrupt = testsupport::readFile(variant / "tokenizer.json");
    // A stale backup file is planted at the name the repair moves the corrupt tokenizer to. The
    // online repair must leave nothing at that name.
    testsupport::writeFile(variant / "tokenizer.json.corrupt", "leftover");

    ModelHub::setOfflineMode(true);
    LogRecorder offline(kMultilingualLogCategory);
    // Offline, the corrupt tokenizer is detected but cannot be replaced. The download still
    // returns the folder, and the two warnings below are the whole log.
    EXPECT_EQ(download(), variant);
    EXPECT_EQ(offline.lines(),
              (std::vector<std::string>{
                  "WARN Cached tokenizer.json at " + (variant / "tokenizer.json").string() +
                      " has a corrupt duplicate '<blank>' entry \u2014 re-downloading the fixed file",
                  "WARN Could not re-download tokenizer.json (Sonalith offline mode: download(nemotron-multilingual/latin/1120ms) blocked); "
                  "keeping the cached copy"}));
    EXPECT_EQ(testsupport::readFile(variant / "tokenizer.json"), corrupt);

    // Online again, the same corrupt copy is replaced by the registry's file, and the backup name
    // is cleared.
    ModelHub::setOfflineMode(false);
    LogRecorder online(kMultilingualLogCategory);
    download();
    EXPECT_THAT(online.lines(), Contains("INFO Repaired tokenizer.json for latin/1120ms"));
    EXPECT_EQ(testsupport::readFile(variant / "tokenizer.json"), testsupport::readFile(source / "tokenizer.json"));
    EXPECT_FALSE(fs::exists(variant / "tokenizer.json.corrupt"));
}

// The fetch that repairs the tokenizer brings the registry's whole, fixed file before a later
// file fails: the fixed file stays, and the corrupt copy is not put back over it.
TEST_F(MultilingualDownloadTest, aFixedTokenizerThatArrivedIsKeptWhenALaterFileFails) {
    download();
    corruptTokenizer();
    const std::string added = "latin/1120ms/zz-added.json";
    registry.addFile(repo(), added, "{}");
    // zz-added.json fails with 404 on each of its first ten requests. The download still returns
    // the variant and logs the rest of the fetch as incomplete.
    registry.addFault({.path = testsupport::LocalRegistry::filePath(repo(), added), .status = 404, .times = 10});

    LogRecorder log(kMultilingualLogCategory);
    EXPECT_EQ(download(), variant);
    EXPECT_EQ(testsupport::readFile(variant / "tokenizer.json"), testsupport::readFile(source / "tokenizer.json"));
    EXPECT_FALSE(fs::exists(variant / "tokenizer.json.corrupt"));
    EXPECT_THAT(log.lines(), Contains("WARN Could not fetch the rest of latin/1120ms (Failed to download " + added +
                                      ": The operation couldn\u2019t be completed. (HTTP error 404.))"));
    EXPECT_THAT(log.lines(), Contains("INFO Repaired tokenizer.json for latin/1120ms"));
}

// A folder in the way of the cached tokenizer's backup name keeps the repair from starting: the
// cached tokenizer and the folder both stay.
TEST_F(MultilingualDownloadTest, aFolderAtTheBackupNameKeepsTheCachedTokenizer) {
    download();
    corruptTokenizer();
    const std::string corrupt = testsupport::readFile(variant / "tokenizer.json");
    // A directory holding a file the test wrote sits at the backup name. The repair must not
    // start, and the directory and its file must survive.
    testsupport::writeFile(variant / "tokenizer.json.corrupt" / "notes.txt", "the user's");

    LogRecorder log(kMultilingualLogCategory);
    EXPECT_EQ(download(), variant);
    EXPECT_EQ(testsupport::readFile(variant / "tokenizer.json"), corrupt);
    EXPECT_EQ(testsupport::readFile(variant / "tokenizer.json.corrupt" / "notes.txt"), "the user's");
    EXPECT_THAT(log.lines(), Contains("WARN Could not move tokenizer.json aside (" +
                                      (variant / "tokenizer.json.corrupt").string() +
                                      " is in the way); keeping the cached copy"));
}

// Two threads download language codes that share the latin variant into the same root at the same
// time.
TEST_F(MultilingualDownloadTest, twoDownloadsOfOneVariantAtOnceFetchEachFileOnce) {
    std::vector<fs::path> results(2);
    quietly([&] {
        std::thread first([&] { results[0] = Manager::downloadVariant("en", 1120, root); });
        std::thread second([&] { results[1] = Manager::downloadVariant("de", 1120, root); });
        first.join();
        second.join();
    });
    EXPECT_EQ(results[0], variant);
    EXPECT_EQ(results[1], variant);
    // Whichever call comes second finds the files in place: each is fetched once.
    EXPECT_EQ(registry.requestCount(testsupport::LocalRegistry::filePath(repo(), "latin/1120ms/tokenizer.json")), 1u);
    EXPECT_EQ(testsupport::readFile(variant / "tokenizer.json"), testsupport::readFile(source / "tokenizer.json"));
}

// metadata.json sets blank_idx to 13087. Only the first vocabulary counts as corrupt, where both
// 13087 and a second numeric id, 5, map to "<blank>". A different token, a non-numeric key, a
// vocabulary without id 13087, or a top-level array are all reported as not corrupt.
TEST_F(MultilingualDownloadTest, corruptEntryTest) {
    const fs::path tokenizer = directory.path() / "t.json";
    const fs::path metadata = directory.path() / "m.json";
    testsupport::writeFile(metadata, R"({"blank_idx": 13087})");
    struct Case {
        const char* vocabulary;
        bool corrupt;
    };
    for (const Case& c : std::vector<Case>{{R"({"13087": "<blank>", "5": "<blank>"})", true},
                                           {R"({"13087": "<blank>", "5": "a"})", false},
                                           {R"({"13087": "<blank>", "x5": "<blank>"})", false},
                                           {R"({"5": "<blank>", "6": 7})", false},
                                           {R"([1])", false}}) {
        testsupport::writeFile(tokenizer, c.vocabulary);
        EXPECT_EQ(Manager::tokenizerHasCorruptBlankEntry(tokenizer, metadata), c.corrupt) << c.vocabulary;
    }
    // If the metadata file is missing, the check answers false rather than throwing.
    EXPECT_FALSE(Manager::tokenizerHasCorruptBlankEntry(tokenizer, directory.path() / "missing.json"));
    // A blank the metadata places out of range: the metadata is the one at fault.
    testsupport::writeFile(metadata, R"({"blank_idx": 99999999})");
    testsupport::writeFile(tokenizer, R"({"13087": "<blank>", "5": "<blank>"})");
    EXPECT_FALSE(Manager::tokenizerHasCorruptBlankEntry(tokenizer, metadata));
}

}  // namespace
}  // namespace sonalith::testing
