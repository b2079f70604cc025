// The set's replacement as the desktop user that the service runs as makes it: folders that forbid
// writing, files and folders of another owner, a Models folder the user cannot write, and markers
// that prove only what they record. Each load runs in a child that drops to an ordinary user when
// the tests run as root (root ignores folder modes); the local registry serves it from this process
// over loopback.
#include "Sonalith/Shared/Download/SetReplacement.hpp"

#include "Platform/Base/EntryIdentity.hpp"
#include "Platform/Base/TreeRemoval.hpp"
#include "SetEntries.hpp"
#include "Sonalith/Shared/AppLogger.hpp"
#include "Support/ScopedEnvironment.hpp"
#include "Support/UnprivilegedUser.hpp"
#include "VadHubFixture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

namespace sonalith {
namespace {

namespace fs = std::filesystem;
using downloadtest::entriesBelow;
using downloadtest::folderLook;
using downloadtest::kVadBundle;
using downloadtest::readFile;
using downloadtest::writeFile;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testsupport::folderContent;

const std::string kMarkerNote =
    "A model set being fetched to replace the folder beside it; the next load finishes or clears it.\n";

void setMode(const fs::path& path, mode_t mode) { ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path; }

// As root: gives `path` itself to another user than the test user, which that one cannot undo.
void giveToRoot(const fs::path& path) { ASSERT_EQ(::lchown(path.c_str(), 0, 0), 0) << path; }

void giveToUser(const fs::path& path) {
    const auto user = testsupport::unprivilegedUser();
    ASSERT_EQ(::lchown(path.c_str(), user.uid, user.gid), 0) << path;
}

// As root: leaves `path` the test user's but gives it root's group, which that user is not in.
void giveToRootsGroup(const fs::path& path) {
    ASSERT_EQ(::lchown(path.c_str(), testsupport::unprivilegedUser().uid, 0), 0) << path;
}

std::string ownerOf(const fs::path& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return "nothing";
    return "uid " + std::to_string(status.st_uid) + ", gid " + std::to_string(status.st_gid);
}

// The refusal of a folder whose owner the desktop user cannot give the copy.
std::string foreignOwnerRefusal(const fs::path& folder, const std::string& cause) {
    return "cannot carry " + folder.string() + " over into the replacement: " + cause + ": Operation not permitted";
}
const std::string kOfRoot = "it belongs to another user (uid 0), and the copy cannot be given that owner";
const std::string kOfRootsGroup = "it belongs to a group this user is not in (gid 0), and the copy cannot be given that group";

// What `chmod -R a-w` leaves: every folder 0555, every file 0444.
void takeAwayWriting(const fs::path& folder) {
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (!entry.is_symlink()) setMode(entry.path(), entry.is_directory() ? 0555 : 0444);
    }
    setMode(folder, 0555);
}

bool protectsHardLinks() { return readFile("/proc/sys/fs/protected_hardlinks").starts_with("1"); }

struct Places {
    fs::path models;
    fs::path set;
    fs::path replacement;
};

class UnprivilegedReplacementTest : public downloadtest::VadHubFixture {
protected:
    void SetUp() override {
        VadHubFixture::SetUp();
        serveVad();
        replacement = SetReplacement::replacementFolder(repoFolder);
        logLines = scratch / "log" / "lines";
        fs::create_directories(logLines.parent_path());
    }

    void TearDown() override {
        std::error_code ignored;
        removeTree(scratch, ignored);
        VadHubFixture::TearDown();
    }

    Places places() const { return {models, repoFolder, replacement}; }

    // The damaged set (its bundle lost coremldata.bin) with the user's own files.
    void placeDamagedSetWithUserFiles() {
        placeLocally(repoFolder, false);
        writeFile(repoFolder / "notes.txt", "the user's own file");
        writeFile(repoFolder / "mine" / "note.txt", "a note");
        writeFile(repoFolder / "mine" / "deep" / "x", "deep down");
        writeFile(repoFolder / kVadBundle / "my-notes.txt", "inside the bundle");
    }

    static std::vector<std::string> userPaths() {
        return {"notes.txt", "mine", "mine/note.txt", "mine/deep", "mine/deep/x", kVadBundle + "/my-notes.txt"};
    }

    // The Models folder and the folder of the log lines become the test user's.
    void handOver() { testsupport::handToUnprivilegedUser(scratch); }

    // A load of the set as the test user; its log lines are added to `logLines`.
    std::string loadAsUser() {
        net::closeIdleConnections();
        const fs::path lines = logLines;
        const fs::path folder = models;
        return testsupport::outcomeAsUnprivilegedUser([lines, folder] {
            AppLogger::setObserver([lines](AppLogger::Level, std::string_view, std::string_view message) {
                std::ofstream(lines, std::ios::app) << message << "\n";
            });
            ModelHub::loadModels(Repo::vad, {kVadBundle}, folder, ml::ComputeUnits::cpuOnly);
        });
    }

    std::map<std::string, std::string> setFiles() const {
        std::map<std::string, std::string> files;
        for (const auto& [path, content] : bundleFiles) {
            if (fs::exists(repoFolder / kVadBundle / path)) files[path] = readFile(repoFolder / kVadBundle / path);
        }
        return files;
    }

    // All that a replacement might leave: what stands beside the set, and its marker in the set.
    std::string beside() const {
        std::string names;
        const auto add = [&names](const std::string& name) { names += (names.empty() ? "" : ", ") + name; };
        for (const auto& entry : fs::directory_iterator(models)) {
            if (entry.path() != repoFolder) add(entry.path().filename().string());
        }
        if (fs::exists(fs::symlink_status(repoFolder / SetReplacement::markerName))) add("the marker in the set");
        return names.empty() ? "nothing" : names;
    }

    fs::path replacement;
    fs::path logLines;
};

// A set the user damaged and protected in some way: what the row adds to the user's files (laid
// out before the Models folder is handed to the user), how it protects them (as the user, or as
// another user that root stands for), the first load's reply, and the fix that the reply asks for.
struct UserCase {
    const char* name;
    bool needsRoot;
    std::vector<std::string> extraUserPaths;
    std::function<void(const fs::path& set)> layOut;
    std::function<void(const Places&)> protect;
    std::function<std::string(const Places&)> firstReply;
    const char* fix;
    std::function<void(const Places&)> applyFix;
};

void PrintTo(const UserCase& row, std::ostream* out) { *out << row.name; }

class UserLayoutTest : public UnprivilegedReplacementTest, public ::testing::WithParamInterface<UserCase> {};

TEST_P(UserLayoutTest, endsWithOneWholeSetAndTheUsersFilesAsTheyWere) {
    const UserCase& row = GetParam();
    if (row.needsRoot && !testsupport::isRoot()) GTEST_SKIP() << "needs an entry of another user, which only root makes";
    placeDamagedSetWithUserFiles();
    row.layOut(repoFolder);
    handOver();
    row.protect(places());
    std::vector<std::string> paths = userPaths();
    paths.insert(paths.end(), row.extraUserPaths.begin(), row.extraUserPaths.end());
    const auto userBefore = entriesBelow(repoFolder, paths);
    ASSERT_EQ(userBefore.size(), paths.size());
    const auto setFolderBefore = folderLook(repoFolder);
    const auto setBefore = setFiles();
    const std::string ownerBefore = ownerOf(repoFolder);

    const std::string first = loadAsUser();
    EXPECT_EQ(first, row.firstReply(places()));
    if (first != "returned") {
        EXPECT_EQ(setFiles(), setBefore);
        EXPECT_EQ(entriesBelow(repoFolder, paths), userBefore);
        EXPECT_EQ(folderLook(repoFolder), setFolderBefore);
        EXPECT_EQ(ownerOf(repoFolder), ownerBefore);
    }
    const std::string besideFirst = beside();
    row.applyFix(places());
    const std::string next = loadAsUser();

    EXPECT_EQ(next, "returned");
    EXPECT_EQ(setFiles(), bundleFiles);
    EXPECT_EQ(entriesBelow(repoFolder, paths), userBefore);
    EXPECT_EQ(folderLook(repoFolder), setFolderBefore);
    EXPECT_EQ(beside(), "nothing");
    std::cout << row.name << "\n  first reply: " << first << "\n  beside the set then: " << besideFirst
              << "\n  fix: " << row.fix << "\n  next reply: " << next << "\n  beside the set at the end: " << beside()
              << "\n";
}

const auto kReturns = [](const Places&) { return std::string("returned"); };
const auto kNothing = [](const auto&) {};

INSTANTIATE_TEST_SUITE_P(
    Layouts, UserLayoutTest,
    ::testing::Values(
        UserCase{"aUserFolderOf0500", false, {}, kNothing,
                 [](const Places& at) { setMode(at.set / "mine", 0500); }, kReturns, "none needed", kNothing},
        UserCase{"aSetMadeReadOnly", false, {}, kNothing, [](const Places& at) { takeAwayWriting(at.set); }, kReturns,
                 "none needed", kNothing},
        UserCase{"aSetFolderOf0500", false, {}, kNothing, [](const Places& at) { setMode(at.set, 0500); }, kReturns,
                 "none needed", kNothing},
        // The system refuses to link a file of another user (fs.protected_hardlinks = 1); where it
        // does not protect links, the first load simply succeeds, and the fix changes nothing.
        UserCase{"aFileOfAnotherUserInAUserFolderOf0500", true, {"mine/theirs.txt"},
                 [](const fs::path& set) { writeFile(set / "mine" / "theirs.txt", "another user's"); },
                 [](const Places& at) {
                     giveToRoot(at.set / "mine" / "theirs.txt");
                     setMode(at.set / "mine", 0500);
                 },
                 [](const Places& at) {
                     if (!protectsHardLinks()) return std::string("returned");
                     return "cannot carry " + (at.set / "mine" / "theirs.txt").string() +
                            " over into the replacement: Operation not permitted";
                 },
                 "the file is given to the user", [](const Places& at) { giveToUser(at.set / "mine" / "theirs.txt"); }},
        // The refusal comes only once the user's 0500 folder inside was carried over whole, so the
        // replacement holds a copy that forbids writing when it is cleared.
        UserCase{"aFolderOfAnotherUserAroundAUserFolderOf0500", true,
                 {"mine/theirs", "mine/theirs/sealed", "mine/theirs/sealed/note.txt"},
                 [](const fs::path& set) { writeFile(set / "mine" / "theirs" / "sealed" / "note.txt", "sealed"); },
                 [](const Places& at) {
                     giveToRoot(at.set / "mine" / "theirs");
                     setMode(at.set / "mine" / "theirs" / "sealed", 0500);
                 },
                 [](const Places& at) { return foreignOwnerRefusal(at.set / "mine" / "theirs", kOfRoot); },
                 "the folder is given to the user", [](const Places& at) { giveToUser(at.set / "mine" / "theirs"); }},
        // A set first fetched with sudo: what it holds was given to the user since, its folder not.
        UserCase{"aSetFolderOfAnotherUser", true, {}, kNothing, [](const Places& at) { giveToRoot(at.set); },
                 [](const Places& at) { return foreignOwnerRefusal(at.set, kOfRoot); }, "the set folder is given to the user",
                 [](const Places& at) { giveToUser(at.set); }},
        UserCase{"aFolderOfAGroupTheUserIsNotIn", true, {}, kNothing,
                 [](const Places& at) { giveToRootsGroup(at.set / "mine"); },
                 [](const Places& at) { return foreignOwnerRefusal(at.set / "mine", kOfRootsGroup); },
                 "the folder is given to the user's group", [](const Places& at) { giveToUser(at.set / "mine"); }},
        UserCase{"aReadOnlyModelsFolder", false, {}, kNothing, [](const Places& at) { setMode(at.models, 0555); },
                 [](const Places& at) {
                     return "filesystem error: cannot make the replacement folder: Permission denied [" +
                            at.replacement.string() + "]";
                 },
                 "chmod u+w on the Models folder", [](const Places& at) { setMode(at.models, 0755); }}),
    [](const auto& info) { return std::string(info.param.name); });

// A marker in the set proves only what it records. What stands beside the set that the marker
// does not name as the old set is left as it is, however the marker came there (a run killed
// between the old set's removal and the marker's, a copy of such a set, an earlier version's
// marker), and the marker is cleared with a log line.
struct StrayMarkerCase {
    const char* name;
    std::function<std::string(const std::map<std::string, std::string>& bundleFiles, const EntryIdentity& removedOldSet)> record;
};

void PrintTo(const StrayMarkerCase& row, std::ostream* out) { *out << row.name; }

class StrayMarkerTest : public UnprivilegedReplacementTest, public ::testing::WithParamInterface<StrayMarkerCase> {};

TEST_P(StrayMarkerTest, neverRemovesWhatStandsBesideTheSet) {
    placeLocally(repoFolder);
    fs::create_directories(replacement);
    const auto removedOldSet = EntryIdentity::of(replacement);
    ASSERT_TRUE(removedOldSet);
    // The user's folder is made elsewhere, and moved to that name only after the old set went.
    const fs::path users = scratch / "users";
    writeFile(users / "mine.txt", "the user's");
    writeFile(users / "deep" / "more.txt", "the user's too");
    fs::remove(replacement);
    fs::rename(users, replacement);
    writeFile(repoFolder / SetReplacement::markerName, GetParam().record(bundleFiles, *removedOldSet));
    handOver();
    const auto usersBefore = folderContent(replacement);
    const auto setFolderBefore = folderLook(repoFolder);

    EXPECT_EQ(loadAsUser(), "returned");
    EXPECT_EQ(folderContent(replacement), usersBefore);
    EXPECT_FALSE(fs::exists(repoFolder / SetReplacement::markerName));
    EXPECT_EQ(folderLook(repoFolder), setFolderBefore);
    EXPECT_THAT(readFile(logLines), HasSubstr("Clearing the marker in " + repoFolder.string() + ": it does not name " +
                                              replacement.string() + " as the set it replaced, so that stays as it is"));
    EXPECT_THAT(readFile(logLines), HasSubstr(replacement.string() + " is not a replacement this service made"));
    EXPECT_EQ(registry.fileRequestCount(Repo(Repo::vad).remotePath()), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Markers, StrayMarkerTest,
    ::testing::Values(
        StrayMarkerCase{"namesAnOldSetSinceRemoved",
                        [](const std::map<std::string, std::string>& bundleFiles, const EntryIdentity& removed) {
                            return downloadtest::swappedMarker(removed, bundleFiles, kMarkerNote);
                        }},
        StrayMarkerCase{"namesNoOldSet", [](const std::map<std::string, std::string>&, const EntryIdentity&) { return kMarkerNote; }},
        StrayMarkerCase{"namesOneUnreadably",
                        [](const std::map<std::string, std::string>&, const EntryIdentity&) {
                            return kMarkerNote + "replaces: the folder beside\nend\n";
                        }},
        StrayMarkerCase{"recordsNoSwapAsAnEarlierVersionWroteIt",
                        [](const std::map<std::string, std::string>&, const EntryIdentity& removed) {
                            return kMarkerNote + "replaces: " + removed.text() + "\n";
                        }}),
    [](const auto& info) { return std::string(info.param.name); });

// A marker of another user proves nothing, not even one that names the very folder beside the set.
TEST_F(UnprivilegedReplacementTest, aMarkerOfAnotherUserProvesNothing) {
    if (!testsupport::isRoot()) GTEST_SKIP() << "needs a file of another user, which only root makes";
    placeLocally(repoFolder);
    writeFile(replacement / "mine.txt", "the user's");
    writeFile(repoFolder / SetReplacement::markerName, swappedMarker(*EntryIdentity::of(replacement), kMarkerNote));
    handOver();
    giveToRoot(repoFolder / SetReplacement::markerName);
    const auto usersBefore = folderContent(replacement);

    EXPECT_EQ(loadAsUser(), "returned");
    EXPECT_EQ(folderContent(replacement), usersBefore);
    EXPECT_TRUE(fs::exists(repoFolder / SetReplacement::markerName));
}

// A replacement folder of another user, marker and all, is not the replacement's.
TEST_F(UnprivilegedReplacementTest, aReplacementFolderOfAnotherUserIsNotTheReplacements) {
    if (!testsupport::isRoot()) GTEST_SKIP() << "needs a folder of another user, which only root makes";
    placeDamagedSetWithUserFiles();
    writeFile(replacement / SetReplacement::markerName, kMarkerNote);
    writeFile(replacement / "theirs.txt", "another user's");
    handOver();
    giveToRoot(replacement);
    giveToRoot(replacement / SetReplacement::markerName);
    const auto theirsBefore = folderContent(replacement);

    EXPECT_EQ(loadAsUser(),
              replacement.string() + " is in the way of the replacement and was not made by it: move it away");
    EXPECT_EQ(folderContent(replacement), theirsBefore);
}

// An old set that the user cannot remove (its bundle folder is another user's, as a set first
// fetched with sudo has it) is named for what it is: a warning while the new set loads, then the
// refusal of the next replacement, never a claim that the service did not make that folder.
TEST_F(UnprivilegedReplacementTest, aSwappedOutSetThatCannotBeRemovedIsNamedForWhatItIs) {
    if (!testsupport::isRoot()) GTEST_SKIP() << "needs a folder of another user, which only root makes";
    placeDamagedSetWithUserFiles();
    handOver();
    giveToRoot(repoFolder / kVadBundle);
    const auto userBefore = entriesBelow(repoFolder, userPaths());
    const std::string named = replacement.string() + " is the copy of " + repoFolder.string() +
                              " that a replacement swapped out, and it cannot be removed: " +
                              (replacement / kVadBundle).string() + "/";
    const std::string toDo = ": Permission denied; remove it by hand";

    EXPECT_EQ(loadAsUser(), "returned");
    EXPECT_EQ(setFiles(), bundleFiles);
    EXPECT_THAT(readFile(logLines), HasSubstr(named));

    fs::remove(repoFolder / kVadBundle / "coremldata.bin");
    const std::string refusal = loadAsUser();
    EXPECT_THAT(refusal, StartsWith(named));
    EXPECT_THAT(refusal, EndsWith(toDo));
    EXPECT_THAT(readFile(logLines), Not(HasSubstr("not made by it")));
    EXPECT_THAT(readFile(logLines), Not(HasSubstr("is not a replacement this service made")));

    fs::remove_all(replacement);
    EXPECT_EQ(loadAsUser(), "returned");
    EXPECT_EQ(setFiles(), bundleFiles);
    EXPECT_EQ(entriesBelow(repoFolder, userPaths()), userBefore);
    EXPECT_EQ(beside(), "nothing");
    std::cout << "the refusal of the next replacement: " << refusal << "\n";
}

// Clearing the cache removes a set the user made read-only, and the old set beside it that its
// marker names, as the user.
TEST_F(UnprivilegedReplacementTest, clearingTheCacheRemovesASetMadeReadOnly) {
    placeLocally(repoFolder);
    writeFile(replacement / "notes.txt", "the old set's");
    writeFile(repoFolder / SetReplacement::markerName, swappedMarker(*EntryIdentity::of(replacement), kMarkerNote));
    handOver();
    takeAwayWriting(repoFolder);
    takeAwayWriting(replacement);

    const fs::path folder = models;
    EXPECT_EQ(testsupport::outcomeAsUnprivilegedUser([folder] { ModelHub::clearCache(Repo::vad, folder); }), "returned");
    EXPECT_FALSE(fs::exists(fs::symlink_status(repoFolder)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(replacement)));
}

// Every model cache of a home folder whose user took away writing from it: the models directory
// with a set made read-only around a folder of 0500, and the legacy cache made read-only.
class ClearAllCachesTest : public UnprivilegedReplacementTest {
protected:
    void SetUp() override {
        UnprivilegedReplacementTest::SetUp();
        home = scratch / "home";
        legacyCache = home / ".cache" / "sonalith";
        models = home / ".local" / "share" / "Sonalith" / "Models";
        repoFolder = models / Repo(Repo::vad).folderName();
        placeDamagedSetWithUserFiles();
        writeFile(legacyCache / "old-set" / "model.bin", "an old copy");
    }

    void protect() {
        takeAwayWriting(repoFolder);
        setMode(repoFolder / "mine", 0500);
        takeAwayWriting(legacyCache);
    }

    // Clears every cache as the test user; its log lines are added to `logLines`.
    std::string clearAllAsUser() {
        const testsupport::ScopedEnvironment homeIs("HOME", home.string());
        const testsupport::ScopedEnvironment noDataHome("XDG_DATA_HOME", nullptr);
        const fs::path lines = logLines;
        return testsupport::outcomeAsUnprivilegedUser([lines] {
            AppLogger::setObserver([lines](AppLogger::Level, std::string_view, std::string_view message) {
                std::ofstream(lines, std::ios::app) << message << "\n";
            });
            ModelHub::clearAllCaches();
        });
    }

    fs::path home;
    fs::path legacyCache;
};

TEST_F(ClearAllCachesTest, removesWhatTheUserMadeReadOnly) {
    handOver();
    protect();

    EXPECT_EQ(clearAllAsUser(), "returned");
    EXPECT_FALSE(fs::exists(fs::symlink_status(models)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(legacyCache)));
    EXPECT_THAT(readFile(logLines), HasSubstr("All model caches cleared"));
}

// The user cannot remove what a folder of another user holds: a warning names it, it stays, the
// other cache goes all the same, and the clearing does not claim it cleared everything.
TEST_F(ClearAllCachesTest, namesAnEntryOfAnotherUserAndLeavesIt) {
    if (!testsupport::isRoot()) GTEST_SKIP() << "needs a folder of another user, which only root makes";
    const fs::path theirs = repoFolder / "mine" / "theirs";
    writeFile(theirs / "x", "another user's");
    handOver();
    giveToRoot(theirs);
    giveToRoot(theirs / "x");
    protect();

    EXPECT_EQ(clearAllAsUser(), "returned");
    EXPECT_EQ(readFile(theirs / "x"), "another user's");
    EXPECT_FALSE(fs::exists(fs::symlink_status(legacyCache)));
    EXPECT_THAT(readFile(logLines), HasSubstr("Cannot clear " + models.string() + ": " + (theirs / "x").string() +
                                              ": Permission denied"));
    EXPECT_THAT(readFile(logLines), Not(HasSubstr("All model caches cleared")));
}

}  // namespace
}  // namespace sonalith
