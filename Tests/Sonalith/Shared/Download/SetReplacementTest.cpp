// The set's repair in place: the registry's files go where they stand in the set, everything of
// the user's stays the very entry it was, and what a place or the staging folder holds that the
// repair cannot take is refused before anything in the set changes.
#include "SetReplacementFixture.hpp"
#include "Sonalith/Shared/Download/RepairRecordFile.hpp"
#include "Sonalith/Shared/Download/WholeSetLoad.hpp"
#include "Sonalith/Shared/AppLogger.hpp"
#include "Support/FileSystemWithoutBirthTimes.hpp"
#include "Support/GuardedCall.hpp"
#include "Support/LogRecorder.hpp"
#include "Platform/Base/StepHook.hpp"

#include <nlohmann/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <iostream>
#include <sstream>
#include <string>

namespace sonalith {
namespace {

namespace fs = std::filesystem;
using downloadtest::identityOf;
using downloadtest::kVadBundle;
using downloadtest::modeOf;
using downloadtest::readFile;
using downloadtest::SetReplacementTest;
using downloadtest::writeFile;
using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::folderContent;

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

TEST_F(SetReplacementTest, putsTheRegistrysFilesInPlaceAndLeavesEveryEntryOfTheUsersAsItWas) {
    placeDamagedSetWithUserFiles();
    fs::permissions(repoFolder, fs::perms{0750});
    const auto before = userEntries();
    const std::string setFolder = identityOf(repoFolder);
    ASSERT_GT(before.size(), 25u);

    EXPECT_EQ(load().size(), 1u);
    expectRepaired();
    EXPECT_EQ(userEntries(), before);
    EXPECT_EQ(identityOf(repoFolder), setFolder) << "the set folder itself never moves";
    EXPECT_EQ(modeOf(repoFolder), 0750u);
    EXPECT_THAT(captured.standardError, Not(HasSubstr("warning")));
}

// A link at a listed place is replaced as a name: what it led to stays as it was.
TEST_F(SetReplacementTest, aLinkAtAListedPlaceIsReplacedAndItsTargetKept) {
    placeDamagedSetWithUserFiles();
    writeFile(scratch / "elsewhere" / "model.mil", "the user's own model");
    fs::remove(repoFolder / kVadBundle / "model.mil");
    fs::create_symlink(scratch / "elsewhere" / "model.mil", repoFolder / kVadBundle / "model.mil");

    EXPECT_EQ(load().size(), 1u);
    expectRepaired();
    EXPECT_FALSE(fs::is_symlink(repoFolder / kVadBundle / "model.mil"));
    EXPECT_EQ(readFile(scratch / "elsewhere" / "model.mil"), "the user's own model");
}

// A listed file whose folder is gone is fetched with its folder made anew.
TEST_F(SetReplacementTest, aMissingBundleFolderIsMadeOnTheWay) {
    placeDamagedSetWithUserFiles();
    fs::remove_all(repoFolder / kVadBundle / "weights" / "weight.bin");
    removeTree(repoFolder / kVadBundle / "weights" / "userdir");
    fs::remove(repoFolder / kVadBundle / "weights");
    const auto before = userEntries();

    EXPECT_EQ(load().size(), 1u);
    expectRepaired();
    EXPECT_EQ(userEntries(), before);
}

// What a place, a folder on the way or the staging folder's place holds that a repair must not
// take: the repair is refused, naming it, and the set is left entry for entry as it was.
struct RefusalCase {
    const char* name;
    std::function<void(const fs::path& set, const fs::path& staging, const fs::path& scratch)> layOut;
    std::function<std::string(const fs::path& set, const fs::path& staging)> message;
};

void PrintTo(const RefusalCase& row, std::ostream* out) { *out << row.name; }

class SetReplacementRefusalTest : public SetReplacementTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(SetReplacementRefusalTest, namesWhatStandsThereAndChangesNothingInTheSet) {
    placeDamagedSetWithUserFiles();
    GetParam().layOut(repoFolder, staging, scratch);
    const auto before = folderContent(repoFolder);
    const std::string setFolder = identityOf(repoFolder);
    const auto stagingBefore = fs::is_directory(fs::symlink_status(staging)) ? folderContent(staging)
                                                                              : std::map<std::string, std::string>{};

    EXPECT_THAT([&] { load(); }, ::testing::ThrowsMessage<SetReplacementError>(
                                     ::testing::StrEq(GetParam().message(repoFolder, staging))));
    EXPECT_EQ(folderContent(repoFolder), before);
    EXPECT_EQ(identityOf(repoFolder), setFolder);
    if (!stagingBefore.empty()) {
        EXPECT_EQ(folderContent(staging), stagingBefore) << "never used nor removed";
    }
}

std::string refusedAt(const fs::path& path, const std::string& reason) {
    return "cannot repair the set at " + path.string() + ": " + reason;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SetReplacementRefusalTest,
    ::testing::Values(
        RefusalCase{"aFolderAtAListedPlace",
                    [](const fs::path& set, const fs::path&, const fs::path&) {
                        fs::remove(set / kVadBundle / "model.mil");
                        writeFile(set / kVadBundle / "model.mil" / "mine.txt", "a folder of the user's");
                    },
                    [](const fs::path& set, const fs::path&) {
                        return refusedAt(set / kVadBundle / "model.mil", "a folder stands where the set keeps a file: move it away");
                    }},
        RefusalCase{"aFifoAtAListedPlace",
                    [](const fs::path& set, const fs::path&, const fs::path&) {
                        fs::remove(set / kVadBundle / "metadata.json");
                        testsupport::makeFifo(set / kVadBundle / "metadata.json");
                    },
                    [](const fs::path& set, const fs::path&) {
                        return refusedAt(set / kVadBundle / "metadata.json",
                                         "it is neither a file nor a link, and the set keeps a file there: move it away");
                    }},
        RefusalCase{"aLinkOnTheWay",
                    [](const fs::path& set, const fs::path&, const fs::path& scratch) {
                        fs::rename(set / kVadBundle, scratch / "moved-bundle");
                        fs::create_directory_symlink(scratch / "moved-bundle", set / kVadBundle);
                    },
                    [](const fs::path& set, const fs::path&) {
                        return refusedAt(set / kVadBundle,
                                         "it is a symbolic link where the set needs a folder, and a repair never writes "
                                         "through a link: put a folder in its place, or move it away");
                    }},
        RefusalCase{"aFileWhereAFolderGoes",
                    [](const fs::path& set, const fs::path&, const fs::path&) {
                        removeTree(set / kVadBundle);
                        writeFile(set / kVadBundle, "a file of the user's");
                    },
                    [](const fs::path& set, const fs::path&) {
                        return refusedAt(set / kVadBundle, "it stands where the set needs a folder: move it away");
                    }},
        RefusalCase{"aFolderOfTheUsersAtTheStagingPlace",
                    [](const fs::path&, const fs::path& staging, const fs::path&) {
                        writeFile(staging / "keep.txt", "the user's own");
                    },
                    [](const fs::path&, const fs::path& staging) {
                        return staging.string() + " is in the way of the replacement and was not made by it: move it away";
                    }},
        RefusalCase{"aFileAtTheStagingPlace",
                    [](const fs::path&, const fs::path& staging, const fs::path&) { writeFile(staging, "a file"); },
                    [](const fs::path&, const fs::path& staging) {
                        return staging.string() + " is in the way of the replacement and was not made by it: move it away";
                    }}),
    [](const auto& info) { return std::string(info.param.name); });

// No rename crosses a mount: a folder of the set on another file system than the staging folder
// (a mount point) is refused before anything changes, naming it.
TEST_F(SetReplacementTest, aFolderOnAnotherFileSystemIsRefused) {
    placeDamagedSetWithUserFiles();
    const fs::path bundle = repoFolder / kVadBundle;
    const std::string outcome = testsupport::outcomeInChild([&] {
        const auto mount = testsupport::mountFileSystemWithoutBirthTimes(scratch / "image", bundle);
        if (!mount.isMounted) throw std::runtime_error(mount.whyNot);
        placeLocally(repoFolder, false);
        const auto before = folderContent(repoFolder);
        try {
            ModelHub::loadModels(Repo::vad, {kVadBundle}, models, ml::ComputeUnits::cpuOnly);
        } catch (const SetReplacementError& error) {
            if (folderContent(repoFolder) != before) throw std::runtime_error("the set changed");
            throw;
        }
    });
    if (outcome.starts_with(testsupport::kNoFileSystemWithoutBirthTimes)) GTEST_SKIP() << outcome;
    EXPECT_EQ(outcome, "cannot repair the set at " + bundle.string() + ": it is on another file system than " +
                           staging.string() +
                           ", where the registry's files are fetched, so the set cannot be repaired in place: put the "
                           "set on one file system, or move the set folder away so that the next load fetches it anew");
}

// A copy of a staging folder of ours (a backup restored, a folder copied away and back) holds a
// token that names another folder: it is the user's, and is never used nor removed. The load says
// that one thing, whether or not the set holds the record of the repair the copy came from.
class CopiedStagingTest : public SetReplacementTest, public ::testing::WithParamInterface<bool> {};

TEST_P(CopiedStagingTest, isTheUsersAndTheLoadSaysSo) {
    placeDamagedSetWithUserFiles();
    fs::create_directories(scratch / "original");
    const RepairRecord token = recordFor(scratch / "original", GetParam());
    writeFile(scratch / "original" / SetReplacement::markerName, token.text());
    placeLocally(scratch / "original");
    fs::copy(scratch / "original", staging, fs::copy_options::recursive);
    if (GetParam()) writeFile(repoFolder / SetReplacement::markerName, token.text());
    const auto before = folderContent(staging);

    const std::string copied = staging.string() +
                               " is a copy of a folder a repair was fetched into, not that folder, so no repair uses it: "
                               "move it away";
    EXPECT_THAT([&] { load(); }, ::testing::ThrowsMessage<SetReplacementError>(::testing::StrEq(copied)));
    EXPECT_THAT(captured.standardError, Not(HasSubstr("not made by")));
    EXPECT_THAT(captured.standardError, Not(HasSubstr("no longer in")));
    EXPECT_EQ(folderContent(staging), before);
    EXPECT_EQ(setFiles(repoFolder), damagedSet());
    EXPECT_EQ(registry.fileRequestCount(Repo(Repo::vad).remotePath()), 0u) << "nothing is fetched into it";
}

INSTANTIATE_TEST_SUITE_P(Cases, CopiedStagingTest, ::testing::Bool(), [](const auto& info) {
    return std::string(info.param ? "withTheRecordOfItsRepairInTheSet" : "withNoRecordInTheSet");
});

// What an earlier run left in its own staging folder is only a resume source: a listed file at
// its listed size is kept, one at another size fetched again, and a file of an earlier listing
// that this one lacks goes.
TEST_F(SetReplacementTest, anEarlierRunsStagingFolderIsResumed) {
    placeDamagedSetWithUserFiles();
    fs::create_directories(staging);
    RepairRecord token = recordFor(staging, false);
    token.listed.push_back({"old-listing.bin", 3});
    writeFile(staging / "old-listing.bin", "old");
    writeFile(staging / SetReplacement::markerName, token.text());
    writeFile(staging / kVadBundle / "coremldata.bin", bundleFiles.at("coremldata.bin"));
    writeFile(staging / kVadBundle / "model.mil", bundleFiles.at("model.mil").substr(1));

    EXPECT_EQ(load().size(), 1u);
    expectRepaired();
    EXPECT_EQ(requestsFor(kVadBundle + "/coremldata.bin"), 0u);
    EXPECT_EQ(requestsFor(kVadBundle + "/model.mil"), 1u);
    EXPECT_FALSE(fs::exists(repoFolder / "old-listing.bin"));
}

// The staging folder goes only once it holds nothing else than what the repair put there: a
// file the user put in it stays, and one warning names it. The folder keeps its token, so it
// stays the repair's own: the next repair uses it again.
TEST_F(SetReplacementTest, whatTheUserPutInTheStagingFolderStaysAndIsNamed) {
    placeDamagedSetWithUserFiles();
    fs::create_directories(staging);
    writeFile(staging / SetReplacement::markerName, recordFor(staging, false).text());
    writeFile(staging / "kept.txt", "put here by the user");

    EXPECT_EQ(load().size(), 1u);
    EXPECT_EQ(setFiles(repoFolder), bundleFiles);
    auto left = folderContent(staging);
    EXPECT_EQ(left.erase(SetReplacement::markerName), 1u);
    EXPECT_EQ(left, (std::map<std::string, std::string>{{"kept.txt", "put here by the user"}}));
    const std::string warning = staging.string() +
                                " holds what this service did not put there (kept.txt), so it stays as it is, and a "
                                "later repair uses it again; remove it once nothing in it is needed";
    EXPECT_THAT(captured.standardError, HasSubstr(warning));

    fs::remove(repoFolder / kVadBundle / "coremldata.bin");
    EXPECT_EQ(load().size(), 1u);
    EXPECT_EQ(setFiles(repoFolder), bundleFiles);
    auto leftAgain = folderContent(staging);
    EXPECT_EQ(leftAgain.erase(SetReplacement::markerName), 1u);
    EXPECT_EQ(leftAgain, left) << "the next repair used the folder again";
}

// An empty folder at the staging place, as a kill between the folder and its token leaves, holds
// nothing to lose: a repair takes it, and a load that needs none removes it.
TEST_F(SetReplacementTest, anEmptyFolderAtTheStagingPlaceIsTaken) {
    placeDamagedSetWithUserFiles();
    fs::create_directories(staging);
    EXPECT_EQ(load().size(), 1u);
    expectRepaired();

    fs::create_directories(staging);
    EXPECT_EQ(load().size(), 1u);
    expectRepaired();
}

// The staging folder left by a repair refused before it changed the set goes once the set loads
// without it (repaired by hand); anything else at that place stays, and each load says so.
TEST_F(SetReplacementTest, aStagingFolderNoLongerNeededGoesOnceTheSetLoads) {
    placeDamagedSetWithUserFiles();
    fs::remove(repoFolder / kVadBundle / "model.mil");
    writeFile(repoFolder / kVadBundle / "model.mil" / "mine.txt", "in the way");
    EXPECT_THROW(load(), SetReplacementError);
    ASSERT_TRUE(fs::exists(staging / SetReplacement::markerName));

    removeTree(repoFolder);
    placeLocally(repoFolder);
    EXPECT_EQ(load().size(), 1u);
    expectRepaired();

    fs::create_directories(staging);
    writeFile(staging / "theirs.txt", "not ours");
    EXPECT_EQ(load().size(), 1u);
    EXPECT_EQ(readFile(staging / "theirs.txt"), "not ours");
    EXPECT_THAT(captured.standardError,
                HasSubstr(staging.string() + " is in the way of the replacement and was not made by it: move it away "
                                             "(it is left as it is, and a later repair of " +
                          repoFolder.string() + " is refused until then)"));
}

// A file in the set under the record's name that is not a record of ours is never acted on: one
// warning says what it is and what to do, the set loads as it stands, and a repair is refused
// for it.
struct StrayRecordCase {
    const char* name;
    std::function<void(const fs::path& record, const SetReplacementTest&)> place;
    const char* why;
};

void PrintTo(const StrayRecordCase& row, std::ostream* out) { *out << row.name; }

class StrayRecordTest : public SetReplacementTest, public ::testing::WithParamInterface<StrayRecordCase> {};

TEST_P(StrayRecordTest, isNamedAndNothingIsMovedOrRemoved) {
    const fs::path record = repoFolder / SetReplacement::markerName;
    placeLocally(repoFolder);
    writeFile(repoFolder / "notes.txt", "the user's own file");
    fs::create_directories(staging);
    writeFile(staging / "old-set.txt", "what an earlier version left");
    GetParam().place(record, *this);
    const auto before = folderContent(models);

    EXPECT_EQ(load().size(), 1u);
    EXPECT_EQ(folderContent(models), before);
    const std::string warning = record.string() + " is not a record of a repair this service can finish: " +
                                GetParam().why + "; nothing was moved or removed. If no repair of the set is under way, " +
                                "remove it (and look through " + staging.string() +
                                " for anything of yours before removing that)";
    EXPECT_THAT(captured.standardError, HasSubstr(warning));

    fs::remove(repoFolder / kVadBundle / "coremldata.bin");
    EXPECT_THAT([&] { load(); },
                ::testing::ThrowsMessage<SetReplacementError>(::testing::StrEq(
                    "cannot repair the set at " + record.string() +
                    ": it is not a record of a repair this service can finish: " + GetParam().why +
                    ", and no repair is made while it is there: if no repair of the set is under way, remove it (and "
                    "look through " + staging.string() + " for anything of yours before removing that)")));
    EXPECT_EQ(occurrences(captured.standardError, warning), 1u) << "said once in a load that looks at it twice";
    EXPECT_TRUE(fs::exists(fs::symlink_status(record)));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StrayRecordTest,
    ::testing::Values(
        StrayRecordCase{"anEarlierVersionsMarker",
                        [](const fs::path& record, const SetReplacementTest&) {
                            writeFile(record, "A model set being fetched to replace the folder beside it; the next load "
                                              "finishes or clears it.\nreplaces: 2049 1234\nend\n");
                        },
                        "it is of another format, or cut short (an earlier version's, or a damaged one)"},
        StrayRecordCase{"aRecordCutShort",
                        [](const fs::path& record, const SetReplacementTest& test) {
                            std::string text = RepairRecord{"ab", *EntryIdentity::of(record.parent_path()), true,
                                                            std::nullopt, {{"a", 1}}, {}}
                                                   .text();
                            writeFile(record, text.substr(0, text.size() - 4));
                            (void)test;
                        },
                        "it is of another format, or cut short (an earlier version's, or a damaged one)"},
        StrayRecordCase{"aFolder",
                        [](const fs::path& record, const SetReplacementTest&) { fs::create_directories(record / "x"); },
                        "it is not a regular file"},
        StrayRecordCase{"aFifo", [](const fs::path& record, const SetReplacementTest&) { testsupport::makeFifo(record); },
                        "it is not a regular file"}),
    [](const auto& info) { return std::string(info.param.name); });

// A record whose staging folder is gone, or holds another token, means the set is fetched again
// before anything reads it; where the registry is out of reach, the load fails saying so.
TEST_F(SetReplacementTest, aRecordWithoutItsStagedFilesHasTheSetFetchedAgain) {
    placeDamagedSetWithUserFiles();
    // Killed half way: one listed file in place (the registry's), the others still the old set's.
    const auto before = userEntries();
    fs::create_directories(scratch / "gone");
    writeFile(repoFolder / SetReplacement::markerName, recordFor(scratch / "gone").text());
    removeTree(scratch / "gone");

    HFClient::setOfflineMode(true);
    EXPECT_THAT([&] { load(); }, ::testing::ThrowsMessage<SetReplacementError>(::testing::StrEq(
                                     repoFolder.string() +
                                     " was left part way through a repair, and the files fetched for it are gone: it must "
                                     "be fetched again before it is loaded (offline mode keeps the registry out of reach)")));
    EXPECT_TRUE(fs::exists(repoFolder / SetReplacement::markerName));
    EXPECT_EQ(userEntries(), before);

    HFClient::setOfflineMode(false);
    EXPECT_EQ(load().size(), 1u);
    expectRepaired();
    EXPECT_EQ(userEntries(), before);
    EXPECT_EQ(requestsFor(kVadBundle + "/coremldata.bin"), 1u);
}

TEST_F(SetReplacementTest, aRecordOfAnotherStagingFolderHasTheSetFetchedAgain) {
    placeDamagedSetWithUserFiles();
    fs::create_directories(staging);
    RepairRecord other = recordFor(staging);
    other.token = "ffffffffffffffffffffffffffffffff";
    writeFile(staging / SetReplacement::markerName, other.text());
    placeLocally(staging);
    writeFile(repoFolder / SetReplacement::markerName, recordFor(staging).text());

    EXPECT_EQ(load().size(), 1u);
    expectRepaired();
}

// A set folder that is a symbolic link is not written through: a real folder holding the
// registry's copy takes the link's place, and what the link led to stays as it was.
TEST_F(SetReplacementTest, aSetFolderThatIsALinkGivesWayToARealFolder) {
    const fs::path target = scratch / "the-users-set";
    placeLocally(target, false);
    writeFile(target / "notes.txt", "the user's own file");
    fs::create_directories(models);
    fs::create_directory_symlink(target, repoFolder);
    const auto before = folderContent(target);

    EXPECT_EQ(load().size(), 1u);
    EXPECT_FALSE(fs::is_symlink(repoFolder));
    expectRepaired();
    EXPECT_EQ(folderContent(target), before);
}

// Two loads of one damaged set at once, in two processes: one repairs it, the other finds it
// repaired, and the user's files are as they were.
TEST_F(SetReplacementTest, twoServicesRepairingOneSetLeaveItWhole) {
    placeDamagedSetWithUserFiles();
    const auto before = userEntries();
    net::closeIdleConnections();
    // Both wait for one word on a pipe, so that neither has begun before the other is there.
    int start[2];
    ASSERT_EQ(::pipe(start), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < 2; ++i) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(start[1]);
            char go = 0;
            int status = ::read(start[0], &go, 1) == 1 ? 0 : 2;
            try {
                ModelHub::loadModels(Repo::vad, {kVadBundle}, models, ml::ComputeUnits::cpuOnly);
            } catch (const std::exception& error) {
                std::cerr << "child " << i << ": " << error.what() << "\n";
                status = 1;
            }
            ::_exit(status);
        }
        children.push_back(child);
    }
    ::close(start[0]);
    ASSERT_EQ(::write(start[1], "gg", 2), 2);
    ::close(start[1]);
    for (const pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    expectRepaired();
    EXPECT_EQ(userEntries(), before);
    EXPECT_EQ(requestsFor(kVadBundle + "/coremldata.bin"), 1u) << "the second waits, then finds the set repaired";
}

// Watches the log lines while it lives.
class LogObserverScope {
public:
    explicit LogObserverScope(AppLogger::Observer observer) { AppLogger::setObserver(std::move(observer)); }
    ~LogObserverScope() { AppLogger::setObserver({}); }
    LogObserverScope(const LogObserverScope&) = delete;
    LogObserverScope& operator=(const LogObserverScope&) = delete;
};

// A load that failed on a set which another service repaired before this one could list the
// registry finds the set whole: it loads what is there now instead of keeping its error.
TEST_F(SetReplacementTest, aSetRepairedByAnotherServiceMeanwhileIsLoaded) {
    placeLocally(repoFolder);
    writeFile(repoFolder / kVadBundle / "model.mil", "not a program");
    // The other service is done just as this load has failed.
    const LogObserverScope observer([this](AppLogger::Level, std::string_view, std::string_view message) {
        if (message.starts_with("First load failed")) writeFile(repoFolder / kVadBundle / "model.mil", bundleFiles.at("model.mil"));
    });
    EXPECT_EQ(load().size(), 1u);
    EXPECT_EQ(registry.fileRequestCount(Repo(Repo::vad).remotePath()), 0u);
}

// A set loaded in several hub calls that one of them repairs in place is loaded again whole: the
// models the earlier calls loaded are the damaged set's.
TEST_F(SetReplacementTest, aRoundOfLoadsBeginsAgainWhenOneOfItsCallsRepairsTheSet) {
    placeLocally(repoFolder);
    int rounds = 0;
    loadWholeSet(repoFolder, [&](SetLoadRound& round) {
        ++rounds;
        EXPECT_EQ(load().size(), 1u);
        round.confirmSameSet();
        if (rounds == 1) fs::remove(repoFolder / kVadBundle / "coremldata.bin");
        EXPECT_EQ(load().size(), 1u);
        round.confirmSameSet();
    });
    EXPECT_EQ(rounds, 2);
    expectRepaired();
}

// A rename the kernel refuses part way names its real cause: a file marked immutable since the
// checks cannot be replaced whatever the folder's mode, so no chmod is advised. Once the flag is
// gone, the next load finishes the repair.
TEST_F(SetReplacementTest, aRenameRefusedPartWayNamesItsRealCause) {
    if (!testsupport::isRoot()) GTEST_SKIP() << "marking a file immutable needs root";
    placeDamagedSetWithUserFiles();
    const fs::path place = repoFolder / kVadBundle / "model.mil";
    if (!downloadtest::changeFileFlag(place, FS_IMMUTABLE_FL, false)) GTEST_SKIP() << "the file system keeps no flags";
    const fs::path record = repoFolder / SetReplacement::markerName;
    net::closeIdleConnections();
    const std::string outcome = testsupport::outcomeInChild([&] {
        setStepHook([&, isDone = false]() mutable {
            if (isDone || !fs::exists(record)) return;
            isDone = downloadtest::changeFileFlag(place, FS_IMMUTABLE_FL, true);
        });
        ModelHub::loadModels(Repo::vad, {kVadBundle}, models, ml::ComputeUnits::cpuOnly);
    });

    EXPECT_EQ(outcome, "cannot finish the repair at " + place.string() +
                           ": Operation not permitted: it is marked immutable (chattr), so it cannot be replaced; the "
                           "set is not loaded until the next load finishes it");
    EXPECT_TRUE(fs::exists(record));
    ASSERT_TRUE(downloadtest::changeFileFlag(place, FS_IMMUTABLE_FL, false));
    EXPECT_EQ(load().size(), 1u);
    expectRepaired();
}

// A listing that names a file the hub refuses as unsafe is an answer of the registry: the log
// says what was refused, not that the registry could not be reached.
TEST_F(SetReplacementTest, aListedNameRefusedAsUnsafeIsNamedAsSuch) {
    placeDamagedSetWithUserFiles();
    nlohmann::json listing = nlohmann::json::array();
    for (const auto& [path, content] : bundleFiles) {
        listing.push_back({{"path", kVadBundle + "/" + path}, {"type", "file"}, {"size", content.size()}});
    }
    listing.push_back({{"path", kVadBundle + "/../../escaped.bin"}, {"type", "file"}, {"size", 3}});
    registry.setListingOverride(Repo(Repo::vad).remotePath(), kVadBundle, listing.dump());

    EXPECT_THROW(load(), std::exception);
    EXPECT_THAT(captured.standardError,
                HasSubstr("The registry lists a name for " + Repo(Repo::vad).folderName() + " that is refused as unsafe: "));
    EXPECT_THAT(captured.standardError, Not(HasSubstr("unreachable")));
    EXPECT_EQ(setFiles(repoFolder), damagedSet());
}

// Each line a refused repair logs names its folders escaped: a line break in the models folder's
// name shows as "\x0A", and every line on standard error starts with "[".
TEST_F(SetReplacementTest, logLinesShowTheFolderEscaped) {
    models = models / "line\nbreak";
    repoFolder = models / Repo(Repo::vad).folderName();
    staging = SetReplacement::replacementFolder(repoFolder);
    placeDamagedSetWithUserFiles();
    fs::create_directories(staging / "theirs");
    EXPECT_THROW(load(), SetReplacementError);
    EXPECT_THAT(captured.standardError, HasSubstr("line\\x0Abreak"));
    std::istringstream lines(captured.standardError);
    for (std::string line; std::getline(lines, line);) EXPECT_TRUE(line.starts_with("[")) << line;
}

}  // namespace
}  // namespace sonalith
