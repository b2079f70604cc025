// The set's replacement and what it keeps: the user's own entries carried over as the very same
// files, what an earlier run of its own left beside the set (a resume source, a folder never
// placed, a copy no longer needed), and what stays because it is somebody else's.
#include "SetReplacementFixture.hpp"
#include "Support/LogRecorder.hpp"
#include "Support/UnprivilegedUser.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <string>

namespace sonalith {
namespace {

namespace fs = std::filesystem;
using downloadtest::entriesBelow;
using downloadtest::kVadBundle;
using downloadtest::readFile;
using downloadtest::SetReplacementTest;
using downloadtest::whatStandsAt;
using downloadtest::writeFile;
using downloadtest::writeMarker;

TEST_F(SetReplacementTest, everythingBeyondTheListingComesAlongAsTheSameFiles) {
    placeDamagedSetWithUserFiles();
    const auto before = entriesBelow(repoFolder, userPaths());
    ASSERT_EQ(before.size(), userPaths().size());

    EXPECT_EQ(load().size(), 1u);
    EXPECT_EQ(setFiles(repoFolder), bundleFiles);
    EXPECT_EQ(entriesBelow(repoFolder, userPaths()), before);
    EXPECT_EQ(readFile(repoFolder / kVadBundle / "weights" / "userdir" / "x"), "deep inside the bundle");
    EXPECT_FALSE(fs::exists(repoFolder / kVadBundle / "model.mil.partial"));
    expectNothingBeside();
}

// What an earlier, failed run left in its own replacement folder: the listed files it fetched
// (one cut short), and part of the user's files as they were then.
TEST_F(SetReplacementTest, aLeftoverOfItsOwnIsOnlyAResumeSource) {
    placeDamagedSetWithUserFiles();
    fs::create_directories(replacement / kVadBundle);
    writeFile(replacement / SetReplacement::markerName, "");
    writeFile(replacement / kVadBundle / "coremldata.bin", bundleFiles.at("coremldata.bin"));
    writeFile(replacement / kVadBundle / "model.mil", bundleFiles.at("model.mil").substr(1));
    for (int i = 0; i < 7; ++i) writeFile(replacement / "mine" / ("note" + std::to_string(i) + ".txt"), "stale");
    writeFile(replacement / "mine" / "gone.txt", "removed by the user since");
    // Since then the user edited a file.
    writeFile(repoFolder / "mine" / "note3.txt", "edited");

    EXPECT_EQ(load().size(), 1u);
    EXPECT_EQ(setFiles(repoFolder), bundleFiles);
    EXPECT_EQ(readFile(repoFolder / "mine" / "note3.txt"), "edited");
    EXPECT_EQ(readFile(repoFolder / "mine" / "note0.txt"), "note 0");
    EXPECT_FALSE(fs::exists(repoFolder / "mine" / "gone.txt"));
    EXPECT_EQ(requestsFor(kVadBundle + "/coremldata.bin"), 0u) << "a file at its listed size resumes";
    EXPECT_EQ(requestsFor(kVadBundle + "/model.mil"), 1u);
    expectNothingBeside();
}

// A run killed while it made its replacement folder leaves it under a hidden name, with its
// marker at most; the next run removes such a folder, and only such a one.
TEST_F(SetReplacementTest, aReplacementFolderNeverPlacedIsRemovedWhenItHoldsNothingElse) {
    placeDamagedSetWithUserFiles();
    const fs::path unplaced = models / ("." + replacement.filename().string() + ".Ab12Cd");
    const fs::path empty = models / ("." + replacement.filename().string() + ".Ef34Gh");
    const fs::path other = models / ("." + replacement.filename().string() + ".Ij56Kl");
    writeFile(unplaced / SetReplacement::markerName, "");
    fs::create_directories(empty);
    writeFile(other / SetReplacement::markerName, "");
    writeFile(other / "theirs.txt", "not the replacement's");

    EXPECT_EQ(load().size(), 1u);
    EXPECT_FALSE(fs::exists(unplaced));
    EXPECT_FALSE(fs::exists(empty));
    EXPECT_EQ(readFile(other / "theirs.txt"), "not the replacement's");
    EXPECT_TRUE(fs::exists(other / SetReplacement::markerName));
}

TEST_F(SetReplacementTest, clearingTheCacheRemovesOnlyWhatAReplacementMade) {
    writeFile(repoFolder / "a.bin", "x");
    writeFile(replacement / "theirs.txt", "somebody else's");
    ModelHub::clearCache(Repo::vad, models);
    EXPECT_FALSE(fs::exists(repoFolder));
    EXPECT_EQ(readFile(replacement / "theirs.txt"), "somebody else's");

    writeFile(repoFolder / "a.bin", "x");
    fs::remove_all(replacement);
    writeFile(replacement / SetReplacement::markerName, "");
    writeFile(replacement / "fetched.bin", "y");
    ModelHub::clearCache(Repo::vad, models);
    EXPECT_FALSE(fs::exists(repoFolder));
    EXPECT_FALSE(fs::exists(replacement));
}

// A set that holds a marker is a new set whose old one may wait beside it: what stands at the
// replacement's place is then never an unused copy, even with a marker of ours in it.
TEST_F(SetReplacementTest, theUnusedCopysRemovalLeavesTheFolderBesideASetThatHoldsAMarker) {
    placeLocally(repoFolder);
    writeMarker(repoFolder);
    writeMarker(replacement);
    writeFile(replacement / "notes.txt", "the user's own file");
    const std::string before = whatStandsAt(replacement);

    SetReplacement::removeUnusedCopy(repoFolder);
    EXPECT_EQ(whatStandsAt(replacement), before);
}

// What a refused replacement fetched waits beside the set for the next attempt; once the set
// loads without it, repaired by hand or removed and fetched anew, it goes.
TEST_F(SetReplacementTest, theCopyARefusedReplacementLeftGoesOnceTheSetLoadsWithoutIt) {
    placeDamagedSetWithUserFiles();
    const fs::path usersFolder = repoFolder / kVadBundle / "model.mil.partial";
    fs::remove(usersFolder);
    writeFile(usersFolder / "notes.txt", "the user's own folder");
    EXPECT_THROW(load(), SetReplacementError);
    ASSERT_TRUE(fs::exists(replacement / SetReplacement::markerName));

    writeFile(repoFolder / kVadBundle / "coremldata.bin", bundleFiles.at("coremldata.bin"));
    registry.clearRequests();
    testing::LogRecorder log("DownloadUtils");
    EXPECT_EQ(load().size(), 1u);
    EXPECT_EQ(registry.requestCount(), 0u);
    expectNothingBeside();
    EXPECT_EQ(readFile(usersFolder / "notes.txt"), "the user's own folder");
    EXPECT_THAT(log.take(), ::testing::Contains("INFO Removed " + replacement.string() + ": " + repoFolder.string() +
                                                " loads without it"));

    fs::remove(repoFolder / kVadBundle / "coremldata.bin");
    EXPECT_THROW(load(), SetReplacementError);
    ASSERT_TRUE(fs::exists(replacement / SetReplacement::markerName));
    fs::remove_all(repoFolder);
    EXPECT_EQ(load().size(), 1u);
    EXPECT_EQ(setFiles(repoFolder), bundleFiles);
    expectNothingBeside();
}

// Only a copy of this user's own, with a marker of its own, goes once the set loads; anything else
// at the replacement's place stays as it is, and the load succeeds all the same, with one warning
// that names it, since it would stop the next replacement. Each load runs as the desktop user.
struct BesideCase {
    const char* name;
    std::function<void(const fs::path& place, const fs::path& elsewhere)> make;
    const char* givenToRoot;  // inside the place, made root's after the rest went to the desktop user
    bool isOurs;
};

class SetReplacementUnusedCopyTest : public SetReplacementTest, public ::testing::WithParamInterface<BesideCase> {};

TEST_P(SetReplacementUnusedCopyTest, goesOnlyWhenItIsOurs) {
    if (GetParam().givenToRoot != nullptr && !testsupport::isRoot()) GTEST_SKIP() << "needs an entry of another user";
    placeLocally(repoFolder);
    GetParam().make(replacement, root / "elsewhere");
    testsupport::handToUnprivilegedUser(root);
    if (GetParam().givenToRoot != nullptr) {
        ASSERT_EQ(::lchown((replacement / GetParam().givenToRoot).c_str(), 0, 0), 0);
    }
    const std::string before = whatStandsAt(replacement);

    // Outside the models folder, so that it is not beside the set.
    const fs::path warnings = scratch / "warnings";
    writeFile(warnings, "");
    testsupport::handToUnprivilegedUser(warnings);
    net::closeIdleConnections();
    EXPECT_EQ(testsupport::outcomeAsUnprivilegedUser([&] {
                  testing::LogRecorder log("DownloadUtils");
                  ModelHub::loadModels(Repo::vad, {kVadBundle}, models, ml::ComputeUnits::cpuOnly);
                  std::string lines;
                  for (const auto& line : log.lines()) lines += line.starts_with("WARN ") ? line + "\n" : "";
                  writeFile(warnings, lines);
              }),
              "returned");
    const std::string warning = "WARN " + replacement.string() +
                                " is not a replacement this service made, so it is left as it is; a later replacement of " +
                                repoFolder.string() + " is refused until it is moved away\n";
    if (GetParam().isOurs) {
        expectNothingBeside();
        EXPECT_EQ(readFile(warnings), "");
    } else {
        EXPECT_EQ(whatStandsAt(replacement), before);
        EXPECT_EQ(readFile(warnings), warning);
    }
    EXPECT_EQ(setFiles(repoFolder), bundleFiles);
}

INSTANTIATE_TEST_SUITE_P(
    Leftovers, SetReplacementUnusedCopyTest,
    ::testing::Values(
        BesideCase{"nothing", [](const fs::path&, const fs::path&) {}, nullptr, true},
        BesideCase{"aWholeCopy",
                   [](const fs::path& place, const fs::path&) {
                       writeMarker(place);
                       writeFile(place / kVadBundle / "model.mil", "fetched");
                   },
                   nullptr, true},
        BesideCase{"aCopyCutShort",
                   [](const fs::path& place, const fs::path&) {
                       writeMarker(place);
                       writeFile(place / kVadBundle / "model.mil.partial", "half");
                   },
                   nullptr, true},
        BesideCase{"aFolderWithoutTheMarker",
                   [](const fs::path& place, const fs::path&) { writeFile(place / kVadBundle / "model.mil", "theirs"); },
                   nullptr, false},
        BesideCase{"anEmptyFolder", [](const fs::path& place, const fs::path&) { fs::create_directories(place); },
                   nullptr, false},
        BesideCase{"aMarkerThatIsAFolder",
                   [](const fs::path& place, const fs::path&) {
                       fs::create_directories(place / SetReplacement::markerName);
                   },
                   nullptr, false},
        BesideCase{"aMarkerThatIsALink",
                   [](const fs::path& place, const fs::path& elsewhere) {
                       writeMarker(elsewhere);
                       fs::create_directories(place);
                       fs::create_symlink(elsewhere / SetReplacement::markerName, place / SetReplacement::markerName);
                   },
                   nullptr, false},
        BesideCase{"aMarkerThatIsAFifo",
                   [](const fs::path& place, const fs::path&) {
                       fs::create_directories(place);
                       testsupport::makeFifo(place / SetReplacement::markerName);
                   },
                   nullptr, false},
        BesideCase{"aLinkToACopy",
                   [](const fs::path& place, const fs::path& elsewhere) {
                       writeMarker(elsewhere);
                       fs::create_symlink(elsewhere, place);
                   },
                   nullptr, false},
        BesideCase{"aCopyInAFolderOfAnotherUser",
                   [](const fs::path& place, const fs::path&) {
                       writeMarker(place);
                       fs::permissions(place, fs::perms::all);
                   },
                   ".", false},
        BesideCase{"aCopyWithAMarkerOfAnotherUser", [](const fs::path& place, const fs::path&) { writeMarker(place); },
                   SetReplacement::markerName, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sonalith
