// The repair as the desktop user that the service runs as makes it: a set the user made read-only
// in whole or in part, folders of another owner on the way, a Models folder the user cannot
// write, a folder whose mode the user changed while a repair was cut short, and a staging folder
// or a record of another user. Each load runs in a child that drops to an ordinary user when the
// tests run as root (root ignores folder modes); the local registry serves it from this process.
#include "Platform/Base/StepHook.hpp"
#include "SetReplacementFixture.hpp"
#include "Support/ScopedEnvironment.hpp"
#include "Support/UnprivilegedUser.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace sonalith {
namespace {

namespace fs = std::filesystem;
using downloadtest::identityOf;
using downloadtest::kVadBundle;
using downloadtest::modeOf;
using downloadtest::readFile;
using downloadtest::SetReplacementTest;
using downloadtest::takeAwayWriting;
using downloadtest::UserEntry;
using downloadtest::userEntryAt;
using downloadtest::writeFile;
using ::testing::HasSubstr;
using ::testing::Not;

// As root, for whoever else changed `path`, or as the user, on an entry of the user's own.
void changeModeOf(const fs::path& path, mode_t mode) { ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path; }
void changeOwnerOf(const fs::path& path, uid_t uid, gid_t gid) { ASSERT_EQ(::lchown(path.c_str(), uid, gid), 0) << path; }

// Every entry at and below `folder` as it stands, the folder itself as "."; nothing when it is not there.
std::map<std::string, UserEntry> entriesAt(const fs::path& folder) {
    std::map<std::string, UserEntry> entries;
    if (!fs::exists(fs::symlink_status(folder))) return entries;
    entries["."] = userEntryAt(folder);
    std::error_code error;
    for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        entries[it->path().lexically_relative(folder).generic_string()] = userEntryAt(it->path());
    }
    return entries;
}

// Entry by entry, so that a failure names the entry that changed.
void expectSameEntries(const std::map<std::string, UserEntry>& now, const std::map<std::string, UserEntry>& before) {
    for (const auto& [path, entry] : before) {
        const auto found = now.find(path);
        if (found == now.end()) {
            ADD_FAILURE() << path << " is gone";
        } else {
            EXPECT_EQ(found->second, entry) << path;
        }
    }
    for (const auto& [path, entry] : now) {
        if (!before.contains(path)) ADD_FAILURE() << path << " was not there before: " << entry;
    }
}

// The mode as chmod takes it: "0555".
std::string octalModeOf(const fs::path& path) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(modeOf(path)));
    return text;
}

// Runs `change` to what a read-only folder of the user's holds as its owner would: with the folder
// opened for the moment (root needs not, the tests' own user when not root does).
void withFolderOpened(const fs::path& folder, const std::function<void()>& change) {
    const mode_t mode = modeOf(folder);
    changeModeOf(folder, mode | S_IWUSR);
    change();
    changeModeOf(folder, mode);
}

std::string repairRefusedAt(const fs::path& path, const std::string& reason) {
    return "cannot repair the set at " + path.string() + ": " + reason;
}

// The mode a repair opens a folder of 0555 to for a rename: its owner's writing, and the sticky bit
// that tells it from a folder the user opened.
constexpr mode_t kOpenedMode = 01755;

const std::string kOfAnotherUser = "it belongs to another user (uid 0), who has not let this user write in it";

class UnprivilegedRepairTest : public SetReplacementTest {
protected:
    // What a repair must keep of the set: all it holds but the listed files and the record.
    std::map<std::string, UserEntry> keptEntries() const {
        auto entries = entriesAt(repoFolder);
        for (const auto& [path, content] : bundleFiles) entries.erase(kVadBundle + "/" + path);
        entries.erase(SetReplacement::markerName);
        return entries;
    }

    void expectRepairedAsUser() {
        EXPECT_EQ(setFiles(repoFolder), bundleFiles);
        EXPECT_FALSE(fs::exists(fs::symlink_status(repoFolder / SetReplacement::markerName)));
        EXPECT_FALSE(fs::exists(fs::symlink_status(staging)));
    }

    std::string userLogText() const { return readFile(userLog()); }

    // A load as the desktop user that notes, at each step it passes, the modes of the set folder
    // and of the bundle folder, the folders a rename goes into.
    std::string loadAsUserNotingModes() const {
        net::closeIdleConnections();
        const fs::path folder = models;
        const fs::path set = repoFolder;
        const fs::path notes = modeNotes();
        return outcomeAsUser([folder, set, notes] {
            setStepHook([set, notes] {
                std::ofstream(notes, std::ios::app) << modeOf(set) << " " << modeOf(set / kVadBundle) << "\n";
            });
            ModelHub::loadModels(Repo::vad, {kVadBundle}, folder, ml::ComputeUnits::cpuOnly);
        });
    }

    // For each step of the last such load, how many of the two folders stood at another mode
    // than `setMode` and `bundleMode`.
    std::vector<int> foldersOpenedAtEachStep(mode_t setMode, mode_t bundleMode) const {
        std::vector<int> opened;
        std::ifstream notes(modeNotes());
        for (mode_t set = 0, bundle = 0; notes >> set >> bundle;) {
            opened.push_back((set != setMode ? 1 : 0) + (bundle != bundleMode ? 1 : 0));
        }
        return opened;
    }

    fs::path modeNotes() const { return scratch / "modes-at-each-step"; }
};

// The damaged set with the user's files, the user's, protected in some way: the repair puts the
// registry's files in place and keeps every other entry of the set as it was (each folder the
// same inode at the same mode and owner, each file of the user's untouched), or is refused, naming
// what is in its way, before anything in the set changes.
struct ProtectionCase {
    const char* name;
    bool needsRoot;  // an entry of another user
    std::function<void(const fs::path& set)> protect;
    std::function<std::string(const fs::path& set)> outcome;  // "returned", or the load's refusal
};

void PrintTo(const ProtectionCase& row, std::ostream* out) { *out << row.name; }

class ProtectedSetTest : public UnprivilegedRepairTest, public ::testing::WithParamInterface<ProtectionCase> {};

TEST_P(ProtectedSetTest, isRepairedKeepingAllElseOrRefusedChangingNothing) {
    if (GetParam().needsRoot && !testsupport::isRoot()) GTEST_SKIP() << "needs a folder of another user, which only root makes";
    placeDamagedSetWithUserFiles();
    handOverToUser();
    GetParam().protect(repoFolder);
    if (IsSkipped()) return;
    const std::string expected = GetParam().outcome(repoFolder);
    const auto before = entriesAt(repoFolder);
    const auto kept = keptEntries();
    const bool isRepaired = expected == "returned";

    EXPECT_EQ(loadAsUserNotingModes(), expected);
    if (isRepaired) {
        expectRepairedAsUser();
        expectSameEntries(keptEntries(), kept);
    } else {
        expectSameEntries(entriesAt(repoFolder), before);
    }
    // A folder is opened just for what goes into it, and given its mode back before the next one
    // opens: a repair never holds two open at once, and a refused one opens none.
    const auto opened = foldersOpenedAtEachStep(modeOf(repoFolder), modeOf(repoFolder / kVadBundle));
    if (isRepaired) {
        ASSERT_FALSE(opened.empty()) << "no step was passed";
    }
    EXPECT_THAT(opened, ::testing::Each(::testing::Le(isRepaired ? 1 : 0)));
}

const auto kLoadReturns = [](const fs::path&) { return std::string("returned"); };

// As chattr +i or +a would; the case is skipped where the file system keeps no such flags.
void markOrSkip(const fs::path& path, int flag) {
    if (!downloadtest::changeFileFlag(path, flag, true)) GTEST_SKIP() << "the file system keeps no such flag on " << path;
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, ProtectedSetTest,
    ::testing::Values(
        ProtectionCase{"theWholeSetMadeReadOnly", false, [](const fs::path& set) { takeAwayWriting(set); }, kLoadReturns},
        ProtectionCase{"onlyTheBundleFolderOf0500", false,
                       [](const fs::path& set) { changeModeOf(set / kVadBundle, 0500); }, kLoadReturns},
        ProtectionCase{"theSetFolderOf0500", false, [](const fs::path& set) { changeModeOf(set, 0500); }, kLoadReturns},
        ProtectionCase{"aFolderOnTheWayItsOwnerCannotSearch", false,
                       [](const fs::path& set) { changeModeOf(set / kVadBundle, 0600); },
                       [](const fs::path& set) {
                           return repairRefusedAt(set / kVadBundle,
                                                  "it cannot be searched (mode 0600): let its owner search it (chmod u+x)");
                       }},
        ProtectionCase{"aModelsFolderTheUserCannotWrite", false,
                       [](const fs::path& set) { changeModeOf(set.parent_path(), 0555); },
                       [](const fs::path& set) {
                           return repairRefusedAt(set.parent_path(),
                                                  SetReplacement::replacementFolder(set).filename().string() +
                                                      ", where the registry's copy is fetched first, cannot be made in "
                                                      "it: Permission denied (let this user write in it: chmod u+w)");
                       }},
        // A set first fetched with sudo, whose files were given to the user since.
        ProtectionCase{"theSetFolderOfAnotherUser", true,
                       [](const fs::path& set) {
                           changeOwnerOf(set, 0, 0);
                           changeModeOf(set, 0755);
                       },
                       [](const fs::path& set) { return repairRefusedAt(set, kOfAnotherUser); }},
        ProtectionCase{"aFolderOfAnotherUserThatTheUserCannotWrite", true,
                       [](const fs::path& set) {
                           changeOwnerOf(set / kVadBundle, 0, 0);
                           changeModeOf(set / kVadBundle, 0755);
                       },
                       [](const fs::path& set) { return repairRefusedAt(set / kVadBundle, kOfAnotherUser); }},
        ProtectionCase{"aFolderOfAnotherUserOpenToEveryone", true,
                       [](const fs::path& set) {
                           changeOwnerOf(set / kVadBundle, 0, 0);
                           changeModeOf(set / kVadBundle, 0777);
                       },
                       kLoadReturns},
        // Root's folder, open to all with the sticky bit, holding root's file at a listed place:
        // no mode the user may give lets the user replace it.
        ProtectionCase{"aFileOfAnotherUserInTheirStickyFolder", true,
                       [](const fs::path& set) {
                           changeOwnerOf(set / kVadBundle, 0, 0);
                           changeModeOf(set / kVadBundle, 01777);
                           changeOwnerOf(set / kVadBundle / "model.mil", 0, 0);
                       },
                       [](const fs::path& set) {
                           return repairRefusedAt(set / kVadBundle / "model.mil",
                                                  "it belongs to another user (uid 0) in a folder with the sticky bit "
                                                  "of another user (uid 0), so only they can replace it");
                       }},
        ProtectionCase{"anImmutableListedFile", true,
                       [](const fs::path& set) { markOrSkip(set / kVadBundle / "model.mil", FS_IMMUTABLE_FL); },
                       [](const fs::path& set) {
                           return repairRefusedAt(set / kVadBundle / "model.mil",
                                                  "it is marked immutable (chattr), so it cannot be replaced");
                       }},
        ProtectionCase{"anAppendOnlyBundleFolder", true,
                       [](const fs::path& set) { markOrSkip(set / kVadBundle, FS_APPEND_FL); },
                       [](const fs::path& set) {
                           return repairRefusedAt(set / kVadBundle, "it is marked append-only (chattr), so nothing in "
                                                                    "it can be renamed or made");
                       }},
        ProtectionCase{"aFolderOfAnotherUserOpenToTheUsersGroup", true,
                       [](const fs::path& set) {
                           changeOwnerOf(set / kVadBundle, 0, testsupport::unprivilegedUser().gid);
                           changeModeOf(set / kVadBundle, 0775);
                       },
                       kLoadReturns}),
    [](const auto& info) { return std::string(info.param.name); });

// A repair of the read-only set killed while its bundle folder stood opened (01755 for the user's
// 0555), then a change of the user's to that folder before the next load: the next load finishes
// the repair and leaves the folder as the user left it. Its mode goes back only while it is still
// the one the repair set, and only on the very folder the repair opened.
enum class KilledWhen { beforeItsFilesWentIn, afterItsFilesWentIn };

struct ChangedSinceCase {
    const char* name;
    KilledWhen killed;
    std::function<void(const fs::path& bundle)> change;
    const char* modeAtTheEnd;
};

void PrintTo(const ChangedSinceCase& row, std::ostream* out) { *out << row.name; }

// The folder moved away and a new one of the user's made at its place.
void putAnotherFolderInPlaceOf(const fs::path& folder) {
    withFolderOpened(folder.parent_path(), [&] {
        fs::rename(folder, folder.parent_path() / "moved-away");
        fs::create_directory(folder);
    });
    changeModeOf(folder, 0755);
    changeOwnerOf(folder, testsupport::unprivilegedUser().uid, testsupport::unprivilegedUser().gid);
}

class ChangedSinceTest : public UnprivilegedRepairTest, public ::testing::WithParamInterface<ChangedSinceCase> {
protected:
    // Kills a repair of the read-only set as the user at the first step at which its bundle folder
    // stands opened with `when` true of its files.
    void killWithTheBundleFolderOpened(KilledWhen when) {
        for (unsigned killAt = 1;; ++killAt) {
            layOutReadOnly();
            ASSERT_EQ(loadAsUser(killAt), testsupport::kKilledOutcome) << "the repair never opened the bundle folder so";
            if (modeOf(repoFolder / kVadBundle) != kOpenedMode) continue;
            const std::size_t staged = static_cast<std::size_t>(
                std::count_if(bundleFiles.begin(), bundleFiles.end(), [&](const auto& file) {
                    return file.first.find('/') == std::string::npos && fs::exists(staging / kVadBundle / file.first);
                }));
            if (when == KilledWhen::afterItsFilesWentIn ? staged == 0 : staged == filesInTheBundleFolder()) return;
        }
    }

    std::size_t filesInTheBundleFolder() const {
        return static_cast<std::size_t>(std::count_if(bundleFiles.begin(), bundleFiles.end(), [](const auto& file) {
            return file.first.find('/') == std::string::npos;
        }));
    }
};

TEST_P(ChangedSinceTest, theNextLoadFinishesTheRepairAndLeavesTheFolderAsTheUserLeftIt) {
    ASSERT_NO_FATAL_FAILURE(killWithTheBundleFolderOpened(GetParam().killed));
    ASSERT_TRUE(fs::exists(repoFolder / SetReplacement::markerName));
    const fs::path bundle = repoFolder / kVadBundle;
    GetParam().change(bundle);
    const std::string bundleFolder = identityOf(bundle);

    EXPECT_EQ(loadAsUser(), "returned");
    expectRepairedAsUser();
    EXPECT_EQ(identityOf(bundle), bundleFolder);
    EXPECT_EQ(octalModeOf(bundle), GetParam().modeAtTheEnd);
    EXPECT_EQ(octalModeOf(repoFolder), "0555");
}

INSTANTIATE_TEST_SUITE_P(
    Changes, ChangedSinceTest,
    ::testing::Values(
        // The files the folder lacks are in by then: a folder the user made unwritable is never
        // opened again, so it could take no more of them.
        ChangedSinceCase{"aModeOfTheUsersOwn", KilledWhen::afterItsFilesWentIn,
                         [](const fs::path& bundle) { changeModeOf(bundle, 0500); }, "0500"},
        ChangedSinceCase{"theModeItHadAfterItsFilesWentIn", KilledWhen::afterItsFilesWentIn,
                         [](const fs::path& bundle) { changeModeOf(bundle, 0555); }, "0555"},
        ChangedSinceCase{"theModeItHadBeforeItsFilesWentIn", KilledWhen::beforeItsFilesWentIn,
                         [](const fs::path& bundle) { changeModeOf(bundle, 0555); }, "0555"},
        // The new folder stands at the mode the repair opened the old one to.
        ChangedSinceCase{"anotherFolderInItsPlaceBeforeItsFilesWentIn", KilledWhen::beforeItsFilesWentIn,
                         putAnotherFolderInPlaceOf, "0755"},
        ChangedSinceCase{"anotherFolderInItsPlaceAfterItsFilesWentIn", KilledWhen::afterItsFilesWentIn,
                         putAnotherFolderInPlaceOf, "0755"}),
    [](const auto& info) { return std::string(info.param.name); });

// A folder the user closed to writing while its files were still to come is not opened again: the
// load says what to do, and once the user did it the next load finishes with the user's mode.
TEST_F(ChangedSinceTest, aFolderTheUserClosedBeforeItsFilesWentInIsNamedWithWhatToDo) {
    ASSERT_NO_FATAL_FAILURE(killWithTheBundleFolderOpened(KilledWhen::beforeItsFilesWentIn));
    const fs::path bundle = repoFolder / kVadBundle;
    changeModeOf(bundle, 0500);

    const std::string outcome = loadAsUser();
    EXPECT_THAT(outcome, ::testing::StartsWith("cannot finish the repair at " + bundle.string() + "/"));
    EXPECT_THAT(outcome, ::testing::EndsWith(": Permission denied: let this user write in " + bundle.string() +
                                             " (chmod u+w); the set is not loaded until the next load finishes it"));
    EXPECT_EQ(octalModeOf(bundle), "0500");
    EXPECT_TRUE(fs::exists(repoFolder / SetReplacement::markerName));

    changeModeOf(bundle, 0700);
    EXPECT_EQ(loadAsUser(), "returned");
    expectRepairedAsUser();
    EXPECT_EQ(octalModeOf(bundle), "0700");
}

// Killed with every file in place but the record still in the set, and the user has closed the
// set folder since: the record cannot go, and the load names the folder and what to do.
TEST_F(UnprivilegedRepairTest, aSetFolderTheUserClosedBeforeTheRecordWentIsNamedWithWhatToDo) {
    for (unsigned killAt = 1;; ++killAt) {
        removeTree(models);
        placeDamagedSetWithUserFiles();
        handOverToUser();
        ASSERT_EQ(loadAsUser(killAt), testsupport::kKilledOutcome) << "no kill left the record after the renames";
        if (fs::exists(repoFolder / SetReplacement::markerName) && setFiles(repoFolder) == bundleFiles) break;
    }
    changeModeOf(repoFolder, 0555);

    EXPECT_EQ(loadAsUser(), "cannot finish the repair at " + (repoFolder / SetReplacement::markerName).string() +
                                ": Permission denied: let this user write in " + repoFolder.string() +
                                " (chmod u+w); the set is not loaded until the next load finishes it");
    changeModeOf(repoFolder, 0755);
    EXPECT_EQ(loadAsUser(), "returned");
    expectRepairedAsUser();
}

// A rename that fails part way (the user put a folder at a listed place while the bundle folder
// stood opened) gives that folder its mode back at once, not at the next load, and names what is
// in the way; the record stays, and once that is moved away the next load finishes the repair.
TEST_F(UnprivilegedRepairTest, aRenameThatFailsGivesItsFolderItsModeBackAtOnce) {
    layOutReadOnly();
    const fs::path bundle = repoFolder / kVadBundle;
    const fs::path place = bundle / "model.mil";
    net::closeIdleConnections();
    const fs::path folder = models;
    const std::string outcome = outcomeAsUser([folder, place] {
        setStepHook([place, isDone = false]() mutable {
            if (isDone || modeOf(place.parent_path()) != kOpenedMode) return;
            isDone = true;
            fs::remove(place);
            fs::create_directory(place);
        });
        ModelHub::loadModels(Repo::vad, {kVadBundle}, folder, ml::ComputeUnits::cpuOnly);
    });

    EXPECT_EQ(outcome, "cannot finish the repair at " + place.string() +
                           ": a folder stands there now: move it away; the set is not loaded until the next load "
                           "finishes it");
    EXPECT_EQ(octalModeOf(bundle), "0555");
    EXPECT_EQ(octalModeOf(repoFolder), "0555");
    EXPECT_TRUE(fs::exists(repoFolder / SetReplacement::markerName));

    withFolderOpened(bundle, [&] { fs::remove(place); });
    EXPECT_EQ(loadAsUser(), "returned");
    expectRepairedAsUser();
    EXPECT_EQ(octalModeOf(bundle), "0555");
    EXPECT_EQ(octalModeOf(repoFolder), "0555");
}

// A staging folder or a record of another user proves nothing, whatever it holds: it is never used
// nor removed, and a warning names it. Each row starts from the damaged set and a staging folder
// of the user's holding the registry's files under a sealed token that names it, then gives a part
// of it to root.
struct ForeignLeftoverCase {
    const char* name;
    bool isSetWhole;
    std::function<void(const fs::path& set, const fs::path& staging)> giveAway;
    std::function<std::string(const fs::path& set, const fs::path& staging)> outcome;
    std::function<std::string(const fs::path& set, const fs::path& staging)> warning;
};

void PrintTo(const ForeignLeftoverCase& row, std::ostream* out) { *out << row.name; }

class ForeignLeftoverTest : public UnprivilegedRepairTest, public ::testing::WithParamInterface<ForeignLeftoverCase> {};

TEST_P(ForeignLeftoverTest, isNeverUsedNorRemovedAndIsNamed) {
    if (!testsupport::isRoot()) GTEST_SKIP() << "needs an entry of another user, which only root makes";
    placeDamagedSetWithUserFiles();
    if (GetParam().isSetWhole) writeFile(repoFolder / kVadBundle / "coremldata.bin", bundleFiles.at("coremldata.bin"));
    fs::create_directories(staging);
    placeLocally(staging);
    writeFile(staging / SetReplacement::markerName, recordFor(staging).text());
    handOverToUser();
    GetParam().giveAway(repoFolder, staging);
    const auto setBefore = entriesAt(repoFolder);
    const auto stagingBefore = entriesAt(staging);

    EXPECT_EQ(loadAsUser(), GetParam().outcome(repoFolder, staging));
    EXPECT_THAT(userLogText(), HasSubstr("WARN " + GetParam().warning(repoFolder, staging)));
    expectSameEntries(entriesAt(staging), stagingBefore);
    expectSameEntries(entriesAt(repoFolder), setBefore);
}

std::string inTheWayOfTheRepair(const fs::path& path) {
    return path.string() + " is in the way of the replacement and was not made by it: move it away";
}

INSTANTIATE_TEST_SUITE_P(
    Leftovers, ForeignLeftoverTest,
    ::testing::Values(
        // Root's folder, open to all, with the user's files and token in it: only its owner tells.
        ForeignLeftoverCase{"aStagingFolderOfAnotherUserHoldingOurToken", false,
                            [](const fs::path&, const fs::path& staging) {
                                changeOwnerOf(staging, 0, 0);
                                changeModeOf(staging, 0777);
                            },
                            [](const fs::path&, const fs::path& staging) { return inTheWayOfTheRepair(staging); },
                            [](const fs::path& set, const fs::path& staging) {
                                return "Keeping " + set.string() + " as it is: " + inTheWayOfTheRepair(staging);
                            }},
        // The user could remove it (it stands in the user's folder), and must not.
        ForeignLeftoverCase{"anEmptyStagingFolderOfAnotherUserBesideAWholeSet", true,
                            [](const fs::path&, const fs::path& staging) {
                                removeTree(staging);
                                fs::create_directory(staging);
                                changeOwnerOf(staging, 0, 0);
                            },
                            [](const fs::path&, const fs::path&) { return std::string("returned"); },
                            [](const fs::path& set, const fs::path& staging) {
                                return inTheWayOfTheRepair(staging) + " (it is left as it is, and a later repair of " +
                                       set.string() + " is refused until then)";
                            }},
        // The very record a repair of the user's would have written, but root's: the user could
        // finish the renames it lists, and must not.
        ForeignLeftoverCase{"aRecordOfAnotherUserNamingOurStagingFolder", false,
                            [](const fs::path& set, const fs::path& staging) {
                                fs::copy_file(staging / SetReplacement::markerName, set / SetReplacement::markerName);
                                changeOwnerOf(set / SetReplacement::markerName, 0, 0);
                            },
                            [](const fs::path& set, const fs::path& staging) {
                                return repairRefusedAt(set / SetReplacement::markerName,
                                                       "it is not a record of a repair this service can finish: it "
                                                       "belongs to another user (uid 0), and no repair is made while it "
                                                       "is there: if no repair of the set is under way, remove it (and "
                                                       "look through " +
                                                           staging.string() + " for anything of yours before removing that)");
                            },
                            [](const fs::path& set, const fs::path& staging) {
                                return (set / SetReplacement::markerName).string() +
                                       " is not a record of a repair this service can finish: it belongs to another "
                                       "user (uid 0); nothing was moved or removed. If no repair of the set is under "
                                       "way, remove it (and look through " +
                                       staging.string() + " for anything of yours before removing that)";
                            }}),
    [](const auto& info) { return std::string(info.param.name); });

// Every model cache of a home folder whose user took away writing from it: the models directory
// with a set made read-only around a folder of 0500, and the legacy cache made read-only.
class ClearAllCachesTest : public UnprivilegedRepairTest {
protected:
    void SetUp() override {
        UnprivilegedRepairTest::SetUp();
        home = root / "home";
        legacyCache = home / ".cache" / "sonalith";
        models = home / ".local" / "share" / "Sonalith" / "Models";
        repoFolder = models / Repo(Repo::vad).folderName();
        staging = SetReplacement::replacementFolder(repoFolder);
        placeDamagedSetWithUserFiles();
        writeFile(legacyCache / "old-set" / "model.bin", "an old copy");
    }

    void protect() {
        takeAwayWriting(repoFolder);
        changeModeOf(repoFolder / "mine", 0500);
        takeAwayWriting(legacyCache);
    }

    std::string clearAllAsUser() const {
        const testsupport::ScopedEnvironment homeIs("HOME", home.string());
        const testsupport::ScopedEnvironment noDataHome("XDG_DATA_HOME", std::nullopt);
        return outcomeAsUser([] { ModelHub::clearAllCaches(); });
    }

    fs::path home;
    fs::path legacyCache;
};

TEST_F(ClearAllCachesTest, removesWhatTheUserMadeReadOnly) {
    handOverToUser();
    protect();

    EXPECT_EQ(clearAllAsUser(), "returned");
    EXPECT_FALSE(fs::exists(fs::symlink_status(models)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(legacyCache)));
    EXPECT_THAT(userLogText(), HasSubstr("All model caches cleared"));
}

// The user cannot remove what a folder of another user holds: a warning names it, it stays, the
// other cache goes all the same, and the clearing does not claim it cleared everything.
TEST_F(ClearAllCachesTest, namesAnEntryOfAnotherUserAndLeavesIt) {
    if (!testsupport::isRoot()) GTEST_SKIP() << "needs a folder of another user, which only root makes";
    const fs::path theirs = repoFolder / "mine" / "theirs";
    writeFile(theirs / "x", "another user's");
    handOverToUser();
    changeOwnerOf(theirs, 0, 0);
    changeOwnerOf(theirs / "x", 0, 0);
    protect();

    EXPECT_EQ(clearAllAsUser(), "returned");
    EXPECT_EQ(readFile(theirs / "x"), "another user's");
    EXPECT_FALSE(fs::exists(fs::symlink_status(legacyCache)));
    EXPECT_THAT(userLogText(), HasSubstr("Cannot clear " + models.string() + ": " + (theirs / "x").string() +
                                         ": Permission denied"));
    EXPECT_THAT(userLogText(), Not(HasSubstr("All model caches cleared")));
}

}  // namespace
}  // namespace sonalith
