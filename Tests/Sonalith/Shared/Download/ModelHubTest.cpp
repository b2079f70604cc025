/*
 * Tests ModelHub's download, load and cache operations against a LocalRegistry whose files,
 * listings and faults each test sets up. After each run they check the files on disk, the
 * registry's request counts, the progress reports and the captured standard error. Most tests use
 * helpers from VadHubFixture such as serveVad, placeLocally, load and requestsFor. Two
 * parameterised suites cover damaged sets that may or may not be replaced, and registry responses
 * that must end in a clear error. Two threaded tests coordinate through RepositoryLock and a
 * Moments latch fed by AppLogger's observer.
 */
#include "Sonalith/Shared/Download/ModelHub.hpp"

#include "VadHubFixture.hpp"
#include "Platform/Net/NetError.hpp"
#include "Sonalith/ModelNames.hpp"
#include "Sonalith/Shared/Download/DownloadError.hpp"
#include "Sonalith/Shared/CancellationError.hpp"
#include "Sonalith/Shared/Download/ModelCache.hpp"
#include "Sonalith/Shared/Download/RepositoryLock.hpp"
#include "Support/ModelBundleBuilder.hpp"
#include "Support/TestFiles.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

namespace sonalith {
namespace {

namespace fs = std::filesystem;
using testsupport::folderContent;
using downloadtest::readFile;
using downloadtest::writeFile;
using testsupport::LocalRegistry;

using downloadtest::kVadBundle;

// Adds nothing to VadHubFixture; it only gives the tests a suite name, and the parameterised
// suites below derive from it.
class ModelHubTest : public downloadtest::VadHubFixture {};

// Checks a first download end to end: the result holds only the VAD bundle with cpuOnly compute
// units. Progress starts at listing with 0.0, passes compiling of the bundle at 0.5, and ends at
// compiling with an empty name at 1.0.
TEST_F(ModelHubTest, downloadsLoadsAndReportsForwardOnlyProgress) {
    serveVad();
    const auto loaded = load();
    ASSERT_EQ(loaded.size(), 1u);
    ASSERT_NE(loaded.at(kVadBundle), nullptr);
    EXPECT_EQ(loaded.at(kVadBundle)->configuration().computeUnits, ml::ComputeUnits::cpuOnly);
    EXPECT_TRUE(loaded.at(kVadBundle)->configuration().allowLowPrecisionAccumulationOnGPU);

    ASSERT_GE(progress.size(), 3u);
    EXPECT_EQ(progress.front(), (DownloadProgress{0.0, DownloadPhase::listing()}));
    EXPECT_EQ(progress.back(), (DownloadProgress{1.0, DownloadPhase::compiling("")}));
    EXPECT_NE(std::find(progress.begin(), progress.end(), DownloadProgress{0.5, DownloadPhase::compiling(kVadBundle)}),
              progress.end());
    // Each report is compared with the one before it, starting at index 1 so the pair is in range.
    // Phase kinds are compared with >=, so this relies on the kinds' declared order matching the
    // order the phases run in.
    for (std::size_t i = 1; i < progress.size(); ++i) {
        EXPECT_GE(progress[i].fractionCompleted, progress[i - 1].fractionCompleted) << i;
        EXPECT_GE(progress[i].phase.kind, progress[i - 1].phase.kind) << i;
    }
    // Every served file must land byte for byte under repoFolder/kVadBundle at its path inside the
    // bundle.
    for (const auto& [path, content] : bundleFiles) EXPECT_EQ(readFile(repoFolder / kVadBundle / path), content);
}

// A set already complete on disk loads without a single request. Progress skips listing and opens
// at downloading(0, 0) with 0.5 done, so the download half counts as finished with zero files.
TEST_F(ModelHubTest, completeFolderLoadsWithoutAnyRequest) {
    placeLocally(repoFolder);
    load();
    EXPECT_EQ(registry.requestCount(), 0u);
    EXPECT_EQ(progress, (std::vector<DownloadProgress>{{0.5, DownloadPhase::downloading(0, 0)},
                                                       {0.5, DownloadPhase::compiling(kVadBundle)},
                                                       {1.0, DownloadPhase::compiling("")}}));
}

// Whether a set that failed to load is whole, judged against the registry's listing: a set
// whose every listed file is in place with its listed size is kept with the load's error (a
// fresh copy would fail the same way); any other is replaced by the registry's copy, and what
// the old folder held beyond the listing comes along.
struct LoadFailureCase {
    // Becomes the gtest instance name through the name generator below, so it must be a valid
    // identifier and unique within the suite.
    const char* name;
    std::function<void(std::map<std::string, std::string>& local)> damage;  // the local copy only
    std::string servedModel;  // the served model.mil; empty: the working one
    // True when the damage makes the local set differ from the listing, so load() must succeed on
    // the fetched copy; false when the set is whole, so load() must throw with error.
    bool isReplaced;
    std::string error;  // why a set that is kept fails to load
};

// Each instance starts from the same fixture state as ModelHubTest and reads its case through
// GetParam().
class ModelHubLoadFailureTest : public ModelHubTest, public ::testing::WithParamInterface<LoadFailureCase> {};

TEST_P(ModelHubLoadFailureTest, replacesOnlyADamagedSet) {
    auto served = bundleFiles;
    // The intact-but-unloadable case serves a broken model.mil, so the local and remote copies
    // agree and only the load fails.
    if (!GetParam().servedModel.empty()) served["model.mil"] = GetParam().servedModel;
    for (const auto& [path, content] : served) registry.addFile(Repo(Repo::vad).remotePath(), kVadBundle + "/" + path, content);
    // The local copy starts as an exact copy of what is served. damage then alters only this copy,
    // so the listing describes the undamaged set.
    auto local = served;
    GetParam().damage(local);
    for (const auto& [path, content] : local) writeFile(repoFolder / kVadBundle / path, content);
    // This file lies outside the bundle and is in no listing, so it shows whether a replacement
    // carries over content beyond the listing.
    writeFile(repoFolder / "notes.txt", "the user's own file");
    const auto before = folderContent(repoFolder);

    if (GetParam().isReplaced) {
        EXPECT_EQ(load().size(), 1u);
        auto after = folderContent(repoFolder);
        // Each served file must now hold the registry's content, which proves missing or truncated
        // files were fetched anew.
        for (const auto& [path, content] : served) EXPECT_EQ(after[kVadBundle + "/" + path], content) << path;
        EXPECT_EQ(after["notes.txt"], "the user's own file");
        EXPECT_THAT(captured.standardError, ::testing::HasSubstr("First load failed: "));
    } else {
        // The expected text wraps the case's parse error with the bundle folder's full path in
        // quotes. ThrowsMessage with StrEq demands an exact match.
        const std::string error = "cannot load model \"" + (repoFolder / kVadBundle).string() + "\": " + GetParam().error;
        EXPECT_THAT([&] { load(); }, ::testing::ThrowsMessage<std::exception>(::testing::StrEq(error)));
        // A kept set leaves the disk snapshot unchanged and makes no file request to the
        // repository.
        EXPECT_EQ(folderContent(repoFolder), before);
        EXPECT_EQ(registry.fileRequestCount(Repo(Repo::vad).remotePath()), 0u);
        EXPECT_THAT(captured.standardError, ::testing::HasSubstr("every file matches the registry's"));
    }
    // In either outcome, no sibling named with the .replacement suffix may remain next to
    // repoFolder.
    EXPECT_FALSE(fs::exists(repoFolder.string() + ".replacement"));
}

// A missing coremldata.bin and a model.mil cut to 20 characters both differ from the listing, so
// they are replaced. The intact case serves a program that ends after its opening brace, so even
// the registry's copy fails to parse and the set is kept.
INSTANTIATE_TEST_SUITE_P(
    Sets, ModelHubLoadFailureTest,
    ::testing::Values(
        LoadFailureCase{"markerMissing", [](auto& local) { local.erase("coremldata.bin"); }, "", true, ""},
        LoadFailureCase{"programTruncated",
                        [](auto& local) { local["model.mil"] = local["model.mil"].substr(0, 20); }, "", true, ""},
        LoadFailureCase{"intactButUnloadable", [](auto&) {}, "program(1.0) {", false,
                        "model.mil:1: expected \"func\" but found end of file"}),
    [](const auto& info) { return std::string(info.param.name); });

// The set is damaged and the root listing returns 404, so the hub cannot tell what a whole set
// looks like. The load rethrows the original ModelCacheError and leaves notes.txt and every
// remaining bundle file as they were.
TEST_F(ModelHubTest, aDamagedSetIsKeptWhenTheRegistryCannotReplaceIt) {
    // Going by the expected error, passing false places the set without its coremldata.bin.
    placeLocally(repoFolder, false);
    writeFile(repoFolder / "notes.txt", "the user's own file");
    registry.addFault({.path = LocalRegistry::listingPath(Repo(Repo::vad).remotePath(), ""), .status = 404});
    EXPECT_THAT([&] { load(); }, ::testing::ThrowsMessage<ModelCacheError>(
                                     ::testing::StrEq("Missing coremldata.bin in model: " + kVadBundle)));
    EXPECT_EQ(readFile(repoFolder / "notes.txt"), "the user's own file");
    for (const auto& [path, content] : bundleFiles) {
        if (path != "coremldata.bin") {
            EXPECT_EQ(readFile(repoFolder / kVadBundle / path), content) << path;
        }
    }
    EXPECT_THAT(captured.standardError, ::testing::HasSubstr("no replacement can be fetched"));
}

// The registry itself serves the set without coremldata.bin, so a freshly fetched copy fails too.
// The hub must report that failure rather than fetch the same set again.
TEST_F(ModelHubTest, aSetJustFetchedThatFailsToLoadIsNotFetchedAgain) {
    serveVad(false);
    EXPECT_THAT([&] { load(); }, ::testing::ThrowsMessage<ModelCacheError>(
                                     ::testing::StrEq("Missing coremldata.bin in model: " + kVadBundle)));
    const auto requests = registry.requests();
    const std::string rootListing = LocalRegistry::listingPath(Repo(Repo::vad).remotePath(), "");
    // The download's listing, and the one that finds the set as the registry serves it.
    EXPECT_EQ(std::count_if(requests.begin(), requests.end(), [&](const auto& r) { return r.path == rootListing; }), 2);
    // Every other served file was fetched exactly once: the second listing finds the fetched set
    // matching the registry, so no refetch follows.
    for (const auto& [path, content] : bundleFiles) {
        if (path != "coremldata.bin") {
            EXPECT_EQ(requestsFor(kVadBundle + "/" + path), 1u) << path;
        }
    }
}

// The replacement is fetched beside the set and swapped in only once whole: a fetch that fails
// leaves the old folder byte for byte, and the next load resumes from what it fetched.
TEST_F(ModelHubTest, aFailedReplacementLeavesTheOldFolderAsItWas) {
    // The local set lacks coremldata.bin and so counts as damaged, while the registry serves the
    // whole set.
    placeLocally(repoFolder, false);
    writeFile(repoFolder / "notes.txt", "the user's own file");
    serveVad();
    // This snapshot includes notes.txt and the damaged bundle, and the failed replacement must
    // leave both untouched.
    const auto before = folderContent(repoFolder);
    const std::string failing = kVadBundle + "/model.mil";
    // A 404 on model.mil makes the replacement fetch fail partway through.
    registry.addFault({.path = LocalRegistry::filePath(Repo(Repo::vad).remotePath(), failing), .status = 404});
    // Only the start of the message is fixed; the rest comes from the transfer error.
    EXPECT_THAT([&] { load(); }, ::testing::ThrowsMessage<DownloadError>(::testing::StartsWith(
                                     "Failed to download " + failing + ": ")));
    EXPECT_EQ(folderContent(repoFolder), before);

    // Requests are cleared so the counts below cover only the second load.
    registry.clearRequests();
    EXPECT_EQ(load().size(), 1u);
    for (const auto& [path, content] : bundleFiles) EXPECT_EQ(readFile(repoFolder / kVadBundle / path), content);
    EXPECT_EQ(readFile(repoFolder / "notes.txt"), "the user's own file");
    // model.mil is fetched once more and coremldata.bin not at all, so the second load resumed
    // from the files the first one had already fetched.
    EXPECT_EQ(requestsFor(failing), 1u);
    EXPECT_EQ(requestsFor(kVadBundle + "/coremldata.bin"), 0u);
    EXPECT_FALSE(fs::exists(repoFolder.string() + ".replacement"));
}

// With a fault on model.mil, the load still succeeds while model.mil is requested twice and every
// other file once. So the retry fetches only what failed, and the earlier run's keep.txt is not
// deleted.
TEST_F(ModelHubTest, transferFailureFetchesOnceMoreWithoutDeleting) {
    serveVad();
    writeFile(repoFolder / "keep.txt", "complete file of an earlier run");
    const std::string failing = kVadBundle + "/model.mil";
    registry.addFault({.path = LocalRegistry::filePath(Repo(Repo::vad).remotePath(), failing), .status = 404});
    const auto loaded = load();
    EXPECT_EQ(loaded.size(), 1u);
    EXPECT_TRUE(fs::exists(repoFolder / "keep.txt"));
    EXPECT_EQ(requestsFor(failing), 2u);
    for (const auto& [path, content] : bundleFiles) {
        if (kVadBundle + "/" + path != failing) {
            EXPECT_EQ(requestsFor(kVadBundle + "/" + path), 1u) << path;
        }
    }
}

// Offline mode with nothing on disk: the error lists all four required Parakeet v2 models in
// sorted order, though only Encoder.mlmodelc was named. The check therefore covers the
// repository's whole required set.
TEST_F(ModelHubTest, offlineWithMissingFilesNamesThemSortedAndSendsNothing) {
    ModelHub::setOfflineMode(true);
    EXPECT_THAT(
        [&] {
            downloadtest::captureInto(captured, [&] {
                ModelHub::loadModels(Repo::parakeetV2, {"Encoder.mlmodelc"}, models, ml::ComputeUnits::all);
            });
        },
        ::testing::ThrowsMessage<DownloadError>(::testing::StrEq(
            "Sonalith offline mode: required models missing for parakeet-tdt-0.6b-v2: Decoder.mlmodelc, "
            "Encoder.mlmodelc, JointDecision.mlmodelc, Preprocessor.mlmodelc")));
    EXPECT_EQ(registry.requestCount(), 0u);
    // Nothing was fetched, so the models folder must not have been created.
    EXPECT_FALSE(fs::exists(models));
    EXPECT_THAT(captured.standardError, ::testing::HasSubstr("Offline mode: load failed and re-download blocked."));
}

// A load that fetched nothing leaves the disk as it found it: no models folder, and none of the
// folders on the way to it, made only to hold a set that never came.
TEST_F(ModelHubTest, aLoadThatFetchedNothingLeavesNoFolderBehind) {
    // Points models two levels below scratch, at folders that do not exist yet.
    models = scratch / "new" / "Models";
    ModelHub::setOfflineMode(true);
    EXPECT_THROW(load(), DownloadError);
    EXPECT_FALSE(fs::exists(scratch / "new"));

    ModelHub::setOfflineMode(false);
    EXPECT_THROW(load(), DownloadError);  // the registry serves no such repository
    EXPECT_FALSE(fs::exists(scratch / "new"));
}

// The folders a failed first fetch had to make for the set, the models folder and its missing
// parents among them, are gone afterwards; a folder that was there stays.
TEST_F(ModelHubTest, failedFirstFetchLeavesNoEmptyFolderItMade) {
    // Every request answers 404, so any fetch fails.
    registry.failEveryRequest(404);
    const fs::path nested = scratch / "a" / "b" / "Models";
    // Runs twice: first with neither a nor b present, then with a created beforehand. This
    // separates folders the hub made from one that was already there.
    for (const bool parentExists : {false, true}) {
        if (parentExists) fs::create_directories(scratch / "a");
        EXPECT_ANY_THROW(downloadtest::captureInto(captured, [&] {
            ModelHub::loadModels(Repo::vad, {kVadBundle}, nested, ml::ComputeUnits::cpuOnly);
        })) << parentExists;
        // download must clean up the same way as loadModels.
        EXPECT_ANY_THROW(ModelHub::download(Repo::vad, nested)) << parentExists;
        EXPECT_FALSE(fs::exists(scratch / "a" / "b")) << parentExists;
        // a survives exactly when it existed before the call.
        EXPECT_EQ(fs::exists(scratch / "a"), parentExists);
    }
}

// A complete folder needs no network, so offline mode does not stop the load.
TEST_F(ModelHubTest, offlineWithCompleteFolderStillLoads) {
    placeLocally(repoFolder);
    ModelHub::setOfflineMode(true);
    EXPECT_EQ(load().size(), 1u);
    EXPECT_EQ(registry.requestCount(), 0u);
}

// Each network entry point throws a DownloadError naming the operation and its argument, and no
// request reaches the registry.
TEST_F(ModelHubTest, offlineBlocksEveryNetworkOperation) {
    ModelHub::setOfflineMode(true);
    EXPECT_THAT([&] { ModelHub::download(Repo::vad, models); },
                ::testing::ThrowsMessage<DownloadError>(::testing::StrEq("Sonalith offline mode: download(silero-vad) blocked")));
    EXPECT_THAT([&] { ModelHub::downloadSubdirectory(Repo::kokoro, "voices", models); },
                ::testing::ThrowsMessage<DownloadError>(::testing::StrEq("Sonalith offline mode: download(kokoro/voices) blocked")));
    EXPECT_THAT([&] { ModelHub::fetchFile(registry.baseUrl() + "/x", "vocab", 1, 1.0); },
                ::testing::ThrowsMessage<DownloadError>(::testing::StrEq("Sonalith offline mode: fetchFile(vocab) blocked")));
    EXPECT_THAT([&] { ModelHub::fetchWithAuth(registry.baseUrl() + "/x"); },
                ::testing::ThrowsMessage<DownloadError>(
                    ::testing::StrEq("Sonalith offline mode: fetchWithAuth(" + registry.baseUrl() + "/x) blocked")));
    EXPECT_EQ(registry.requestCount(), 0u);
}

TEST_F(ModelHubTest, cancelledLoadKeepsTheFolder) {
    serveVad();
    writeFile(repoFolder / "keep.txt", "x");
    std::stop_source stop;
    stop.request_stop();
    // A stop requested before the call makes load() throw net::NetError. The cancelled load is not
    // handled as a failed load: nothing is deleted and no "First load failed" line is written.
    EXPECT_THROW(load(stop.get_token()), net::NetError);
    EXPECT_TRUE(fs::exists(repoFolder / "keep.txt"));
    EXPECT_THAT(captured.standardError, ::testing::Not(::testing::HasSubstr("First load failed")));
}

// A listing entry whose path climbs out with .. must fail the download before any file request and
// write nothing outside the repository folder.
TEST_F(ModelHubTest, listingThatEscapesTheFolderWritesNothingOutside) {
    registry.setListingOverride(Repo(Repo::vad).remotePath(), "",
                                R"([{"type":"file","path":"../escaped.bin","size":4}])");
    registry.addFile(Repo(Repo::vad).remotePath(), "../escaped.bin", "evil");
    EXPECT_THROW(load(), DownloadError);
    EXPECT_FALSE(fs::exists(models / "escaped.bin"));
    EXPECT_FALSE(fs::exists(scratch / "escaped.bin"));
    EXPECT_EQ(registry.fileRequestCount(Repo(Repo::vad).remotePath()), 0u);

    // The same check for a subdirectory download, where the escape follows the voices/ prefix.
    registry.setListingOverride(Repo(Repo::kokoro).remotePath(), "voices",
                                R"([{"type":"file","path":"voices/../../escaped.bin","size":4}])");
    downloadtest::captureInto(captured, [] {});
    EXPECT_THROW(ModelHub::downloadSubdirectory(Repo::kokoro, "voices", models), DownloadError);
    EXPECT_FALSE(fs::exists(scratch / "escaped.bin"));
}

TEST_F(ModelHubTest, unsafeModelNameIsRefused) {
    EXPECT_THROW(load(), DownloadError);  // nothing served: the listing has no files
    EXPECT_THAT(
        [&] {
            downloadtest::captureInto(captured, [&] {
                // A model name containing .. is refused on its path alone, with this exact
                // message.
                ModelHub::loadModels(Repo::vad, {"../../outside.mlmodelc"}, models, ml::ComputeUnits::all);
            });
        },
        ::testing::ThrowsMessage<DownloadError>(
            ::testing::StrEq("Refusing unsafe model file path: ../../outside.mlmodelc")));
}

// parakeetEou160 takes its bundles from the 160ms sub-folder and places them directly in the
// repository folder, and takes vocab.json from the root. Neither the 320ms folder nor docs is ever
// listed.
TEST_F(ModelHubTest, subFolderRepositoryTakesCompanionFilesFromTheRoot) {
    const Repo repo = Repo::parakeetEou160;
    for (const auto& name : ModelNames::ParakeetEOU::requiredModels()) {
        // Only the .mlmodelc names get a bundle file; vocab.json is served separately below.
        if (name.ends_with(".mlmodelc")) registry.addFile(repo.remotePath(), "160ms/" + name + "/coremldata.bin", "c");
    }
    registry.addFile(repo.remotePath(), "vocab.json", "{\"0\":\"a\"}");
    registry.addFile(repo.remotePath(), "320ms/decoder.mlmodelc/coremldata.bin", "other step");
    registry.addFile(repo.remotePath(), "docs/readme.json", "{}");
    downloadtest::captureInto(captured, [&] { ModelHub::download(repo, models); });
    const fs::path folder = models / repo.folderName();
    EXPECT_EQ(readFile(folder / "vocab.json"), "{\"0\":\"a\"}");
    EXPECT_EQ(readFile(folder / "decoder.mlmodelc" / "coremldata.bin"), "c");
    EXPECT_FALSE(fs::exists(models / "parakeet-eou-streaming" / "320ms"));
    EXPECT_EQ(registry.requestCount(LocalRegistry::listingPath(repo.remotePath(), "docs")), 0u);
    EXPECT_EQ(registry.requestCount(LocalRegistry::listingPath(repo.remotePath(), "320ms")), 0u);
}

// A bundle of the sub-folder that the download does not want must not arrive in part (its
// weight and metadata files alone), or it would count as present later.
TEST_F(ModelHubTest, bundlesTheDownloadDoesNotWantStayAwayWhole) {
    const Repo repo = Repo::styletts2;
    for (const auto& name : ModelNames::StyleTTS2::requiredModels()) {
        registry.addFile(repo.remotePath(), "iteration_3/compiled/" + name + "/coremldata.bin", "c");
    }
    // The bucket bundle gets weights and metadata but no coremldata.bin, and the download must
    // leave its whole folder out.
    const std::string bucket(ModelNames::StyleTTS2::bertT64File);
    registry.addFile(repo.remotePath(), "iteration_3/compiled/" + bucket + "/weights/weight.bin", "w");
    registry.addFile(repo.remotePath(), "iteration_3/compiled/" + bucket + "/metadata.json", "{}");
    registry.addFile(repo.remotePath(), "iteration_3/compiled/config.json", "{}");
    downloadtest::captureInto(captured, [&] { ModelHub::download(repo, models); });
    const fs::path folder = models / repo.folderName();
    // bert_fp16.mlmodelc is among the required names, so its marker arrives where the bucket's
    // files do not.
    EXPECT_EQ(readFile(folder / "bert_fp16.mlmodelc" / "coremldata.bin"), "c");
    EXPECT_EQ(readFile(folder / "config.json"), "{}");
    EXPECT_FALSE(fs::exists(folder / bucket));
}

// The skip predicate drops voices/skip.bin, and the last progress report reads one file of one, so
// skipped files are left out of the count.
TEST_F(ModelHubTest, subTreeDownloadKeepsListedPaths) {
    registry.addFile(Repo(Repo::kokoro).remotePath(), "voices/af.bin", "voice-a");
    registry.addFile(Repo(Repo::kokoro).remotePath(), "voices/skip.bin", "voice-s");
    std::vector<DownloadProgress> seen;
    downloadtest::captureInto(captured, [&] {
        ModelHub::downloadSubdirectory(
            Repo::kokoro, "voices", scratch / "assets", [&](const DownloadProgress& p) { seen.push_back(p); },
            [](const std::string& path) { return path.ends_with("skip.bin"); });
    });
    EXPECT_EQ(readFile(scratch / "assets" / "voices" / "af.bin"), "voice-a");
    EXPECT_FALSE(fs::exists(scratch / "assets" / "voices" / "skip.bin"));
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), (DownloadProgress{1.0, DownloadPhase::downloading(1, 1)}));
}

// Every path below `folder`, so that a test can say nothing was left behind.
std::set<std::string> contentsOf(const fs::path& folder) {
    std::set<std::string> paths;
    // Errors are ignored, so a folder that is missing yields an empty set rather than a throw.
    std::error_code ignored;
    for (const auto& entry : fs::recursive_directory_iterator(folder, ignored)) {
        // generic_string uses forward slashes, so the paths compare the same on every platform.
        paths.insert(fs::relative(entry.path(), folder).generic_string());
    }
    return paths;
}

struct MisbehaviourCase {
    const char* name;
    // Sets up the misbehaviour, given the repository's remote path and the bundle name.
    std::function<void(LocalRegistry&, const std::string& repo, const std::string& bundle)> misbehave;
    // The exact what() text the load must throw.
    std::string error;
};

class ModelHubMisbehaviourTest : public ModelHubTest, public ::testing::WithParamInterface<MisbehaviourCase> {};

TEST_P(ModelHubMisbehaviourTest, endsInAClearErrorWithTheModelsFolderUnchanged) {
    serveVad();
    // An unrelated folder is placed first, so the snapshot also proves nothing beside the
    // repository changes.
    fs::create_directories(models / "other");
    writeFile(models / "other" / "kept.bin", "x");
    const auto before = contentsOf(models);
    GetParam().misbehave(registry, Repo(Repo::vad).remotePath(), kVadBundle);
    try {
        load();
        // Reached only if load() returns; every case must throw.
        FAIL() << "expected the load to fail";
    } catch (const std::exception& error) {
        EXPECT_EQ(std::string(error.what()), GetParam().error);
    }
    EXPECT_EQ(contentsOf(models), before);
}

INSTANTIATE_TEST_SUITE_P(
    Registry, ModelHubMisbehaviourTest,
    ::testing::Values(
        MisbehaviourCase{"nestedFolders",
                         [](LocalRegistry& r, const std::string& repo, const std::string& bundle) { r.setEndlessNesting(repo, bundle); },
                         "Received an invalid response from Hugging Face."},
        MisbehaviourCase{"oversizedListing",
                         [](LocalRegistry& r, const std::string& repo, const std::string&) {
                             // Twenty MiB of spaces inside brackets is an empty JSON array, so
                             // this listing can fail only because of its size.
                             r.setListingOverride(repo, "", "[" + std::string(20 * 1024 * 1024, ' ') + "]");
                         },
                         "Received an invalid response from Hugging Face."},
        MisbehaviourCase{"fileLongerThanListed",
                         [](LocalRegistry& r, const std::string& repo, const std::string& bundle) {
                             // The body is 100000 bytes while the listing claims 10, the two
                             // numbers the expected message quotes.
                             r.addFile(repo, bundle + "/coremldata.bin", std::string(100'000, 'p'), {.listedSize = 10});
                         },
                         "Downloaded artifact for " + kVadBundle +
                             "/coremldata.bin is invalid (size mismatch (expected 10 bytes, got 100000)); refusing to cache it."},
        MisbehaviourCase{"fileListedAsEmpty",
                         [](LocalRegistry& r, const std::string& repo, const std::string& bundle) {
                             // The body holds text while the listing says zero bytes, and a file
                             // listed as empty is refused on its own terms.
                             r.addFile(repo, bundle + "/model.mil", "program", {.listedSize = 0});
                         },
                         "Downloaded artifact for " + kVadBundle +
                             "/model.mil is invalid (listed as empty); refusing to cache it."},
        MisbehaviourCase{"redirectToPlainHttp",
                         [](LocalRegistry& r, const std::string& repo, const std::string& bundle) {
                             // The fault redirects this file's request from https to a plain http
                             // address; times = 2 keeps it in place for a second request as well.
                             r.addFault({.path = LocalRegistry::filePath(repo, bundle + "/coremldata.bin"),
                                         .action = LocalRegistry::FaultAction::redirect,
                                         .location = "http://127.0.0.1:9/coremldata.bin", .times = 2});
                         },
                         "refused a redirect from https to plain http"}),
    [](const auto& info) { return std::string(info.param.name); });

// Listing pages that always link to a further page must be cut off as an invalid response, and no
// bundle folder may appear.
TEST_F(ModelHubTest, endlessNextLinksEndTheListing) {
    serveVad();
    registry.setEndlessPages(Repo(Repo::vad).remotePath(), "");
    EXPECT_THAT([&] { load(); }, ::testing::ThrowsMessage<DownloadError>(
                                     ::testing::StrEq("Received an invalid response from Hugging Face.")));
    EXPECT_FALSE(fs::exists(repoFolder / kVadBundle));
}

TEST_F(ModelHubTest, interruptedDownloadLeavesNoBundleFolderAndResumes) {
    serveVad();
    const std::string failing = kVadBundle + "/model.mil";
    // The fault covers two requests, where transferFailureFetchesOnceMoreWithoutDeleting shows a
    // single faulty request is overcome by the retry.
    registry.addFault({.path = LocalRegistry::filePath(Repo(Repo::vad).remotePath(), failing), .status = 404, .times = 2});
    EXPECT_THROW(load(), DownloadError);
    // The bundle's finished files wait beside its place; the set does not count as installed.
    EXPECT_FALSE(fs::exists(repoFolder / kVadBundle));
    EXPECT_TRUE(fs::exists(repoFolder / (kVadBundle + ".staging") / "coremldata.bin"));
    // A bundle present only in its staging folder still counts as missing.
    EXPECT_EQ(ModelCache::missingModels(repoFolder, {kVadBundle}), std::vector<std::string>{kVadBundle});

    registry.clearRequests();
    EXPECT_EQ(load().size(), 1u);
    EXPECT_FALSE(fs::exists(repoFolder / (kVadBundle + ".staging")));
    for (const auto& [path, content] : bundleFiles) EXPECT_EQ(readFile(repoFolder / kVadBundle / path), content);
    // Only model.mil is fetched again; the staged coremldata.bin is reused.
    EXPECT_EQ(requestsFor(failing), 1u);
    EXPECT_EQ(requestsFor(kVadBundle + "/coremldata.bin"), 0u);
}

// A RepositoryLock held by the test blocks ModelHub::download of the same repository, and
// releasing the lock lets it finish. The second half checks that a stop request ends a download
// still waiting on the lock with CancellationError.
TEST_F(ModelHubTest, secondDownloadOfASetWaitsForTheFirst) {
    serveVad();
    fs::create_directories(repoFolder);
    // optional lets the test release the lock with reset and take it again with emplace.
    std::optional<RepositoryLock> held(std::in_place, repoFolder);
    std::thread download([&] { downloadtest::captureInto(captured, [&] { ModelHub::download(Repo::vad, models); }); });
    // A fixed pause; a request count of zero after it is the only sign the download is waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(registry.requestCount(), 0u);
    held.reset();
    download.join();
    for (const auto& [path, content] : bundleFiles) EXPECT_EQ(readFile(repoFolder / kVadBundle / path), content);

    std::stop_source stop;
    held.emplace(repoFolder);
    std::thread cancelled([&] {
        EXPECT_THROW(ModelHub::download(Repo::vad, models, std::nullopt, {}, {}, std::nullopt, stop.get_token()),
                     CancellationError);
    });
    // The stop may come before or after the thread starts waiting, and the throw is expected
    // either way.
    stop.request_stop();
    cancelled.join();
}

// Named moments of two threads, reported through the engine's log lines (the one place both
// loads announce where they are) so a test can hold one thread until the other gets somewhere.
class Moments {
public:
    // Records the moment under the mutex and wakes every waiter, so each awaitAny checks its list
    // again.
    void reach(const std::string& moment) {
        std::lock_guard lock(mutex_);
        reached_.insert(moment);
        changed_.notify_all();
    }
    // Waits until any of `moments` is reached; returns the first of them that was.
    std::string awaitAny(const std::vector<std::string>& moments) {
        std::unique_lock lock(mutex_);
        std::string found;
        // The predicate guards against spurious wakeups and returns at once if a moment was
        // already reached. The list is scanned in order, so found is the first listed moment that
        // is reached, not the earliest one in time.
        changed_.wait(lock, [&] {
            for (const auto& moment : moments) {
                if (reached_.contains(moment)) {
                    found = moment;
                    return true;
                }
            }
            return false;
        });
        return found;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    // Moments are never removed, so a moment once reached satisfies every later wait.
    std::set<std::string> reached_;
};

// Each load thread sets this so the shared log observer can tell which load wrote a line;
// thread_local keeps the two threads' values apart.
thread_local const char* loadRole = "";

TEST_F(ModelHubTest, twoLoadsOfADamagedSetBothSucceedAndLeaveItWhole) {
    // Load B finds the damage first and is held there; load A then fetches a replacement, and is
    // held, lock in hand, once every file is in. B, let go, must not fetch or swap in another: it
    // waits for the lock and then finds the set repaired.
    placeLocally(repoFolder, false);
    serveVad();
    Moments moments;
    // The observer runs inside the logging call, so blocking here holds that load at the line it
    // just logged.
    AppLogger::setObserver([&](AppLogger::Level, std::string_view, std::string_view message) {
        const std::string role = loadRole;
        if (role == "B" && message.starts_with("First load failed")) {
            moments.reach("B found the damage");
            moments.awaitAny({"A holds the fetched set", "A done"});
        } else if (role == "B" && message.starts_with("Waiting for another download")) {
            moments.reach("B waits for the lock");
        } else if (role == "B" && message.starts_with("Replaced ")) {
            moments.reach("B replaced the set");
            moments.awaitAny({"A done"});  // no second fetch of B's runs beside A's
        } else if (role == "A" && message.starts_with("Downloaded all required models")) {
            moments.reach("A holds the fetched set");
            // A waits here, lock in hand, until B is blocked on the lock, has replaced the set, or
            // is done.
            moments.awaitAny({"B waits for the lock", "B replaced the set", "B done"});
        }
    });
    auto loadAs = [&](const char* role, std::exception_ptr& failure, std::size_t& loaded) {
        loadRole = role;
        try {
            loaded = ModelHub::loadModels(Repo::vad, {kVadBundle}, models, ml::ComputeUnits::cpuOnly).size();
        } catch (...) {
            failure = std::current_exception();
        }
        moments.reach(std::string(role) + " done");
    };
    std::exception_ptr failureA;
    std::exception_ptr failureB;
    std::size_t loadedA = 0;
    std::size_t loadedB = 0;
    captured = testing::captureStandardStreams([&] {
        std::thread b([&] { loadAs("B", failureB, loadedB); });
        // A starts only after B has found the damage, so B is the first to judge the set.
        moments.awaitAny({"B found the damage"});
        std::thread a([&] { loadAs("A", failureA, loadedA); });
        a.join();
        b.join();
    });
    // Removes the observer so that later logging no longer reaches moments.
    AppLogger::setObserver({});
    // Turns a stored exception into its message, or "none", so a failure shows its text in the
    // expectation.
    auto describe = [](const std::exception_ptr& failure) {
        try {
            if (failure) std::rethrow_exception(failure);
            return std::string("none");
        } catch (const std::exception& error) {
            return std::string(error.what());
        }
    };
    EXPECT_EQ(describe(failureA), "none");
    EXPECT_EQ(describe(failureB), "none");
    EXPECT_EQ(loadedA, 1u);
    EXPECT_EQ(loadedB, 1u);
    for (const auto& [path, content] : bundleFiles) {
        EXPECT_EQ(readFile(repoFolder / kVadBundle / path), content);
        EXPECT_EQ(requestsFor(kVadBundle + "/" + path), 1u) << "fetched by A alone: " << path;
    }
}

// clearCache removes the repository's folder with everything in it and leaves sibling folders
// under models alone.
TEST_F(ModelHubTest, clearCacheDeletesOnlyTheRepositoryFolder) {
    writeFile(repoFolder / "a.bin", "x");
    writeFile(models / "other" / "b.bin", "y");
    ModelHub::clearCache(Repo::vad, models);
    EXPECT_FALSE(fs::exists(repoFolder));
    EXPECT_TRUE(fs::exists(models / "other" / "b.bin"));
}

}  // namespace
}  // namespace sonalith
