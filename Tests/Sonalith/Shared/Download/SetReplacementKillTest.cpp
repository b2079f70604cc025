// The repair killed after each change it makes on disk, and the load after it killed too: the
// next load ends with the whole set, every entry of the user's as it was and every folder's mode
// as the user gave it. Each run is made as the desktop user, in a child that drops to an ordinary
// user when the tests run as root (root ignores folder modes), on a set the user made read-only.
#include "SetReplacementFixture.hpp"
#include "Platform/Base/StepHook.hpp"
#include "Support/GuardedCall.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <utility>
#include <string>

namespace sonalith {
namespace {

namespace fs = std::filesystem;
using downloadtest::identityOf;
using downloadtest::kVadBundle;
using downloadtest::modeOf;
using downloadtest::SetReplacementTest;
using downloadtest::writeFile;
using testsupport::folderContent;

class SetReplacementKillTest : public SetReplacementTest {
protected:
    // The modes of the folders a repair may open, and every entry of the user's.
    std::map<std::string, std::string> state() const {
        std::map<std::string, std::string> seen;
        for (const auto& [path, entry] : userEntries()) seen[path] = ::testing::PrintToString(entry);
        seen["(set folder mode)"] = std::to_string(modeOf(repoFolder));
        seen["(bundle folder mode)"] = std::to_string(modeOf(repoFolder / kVadBundle));
        return seen;
    }

    // The set repaired, the user's entries and the folders' modes as they were.
    void expectFinished(const std::map<std::string, std::string>& before) {
        EXPECT_EQ(setFiles(repoFolder), bundleFiles);
        EXPECT_FALSE(fs::exists(fs::symlink_status(repoFolder / SetReplacement::markerName)));
        EXPECT_FALSE(fs::exists(fs::symlink_status(staging)));
        EXPECT_EQ(state(), before);
    }
};

TEST_F(SetReplacementKillTest, aKillAtAnyStepIsFinishedByTheNextLoad) {
    int killedWithTheRecord = 0;
    int killedWithAFolderOpened = 0;
    for (unsigned killAt = 1;; ++killAt) {
        SCOPED_TRACE("killed at step " + std::to_string(killAt));
        layOutReadOnly();
        const auto before = state();
        const std::string outcome = loadAsUser(killAt);
        if (outcome == "returned") break;
        ASSERT_EQ(outcome, testsupport::kKilledOutcome);
        killedWithTheRecord += fs::exists(repoFolder / SetReplacement::markerName) ? 1 : 0;
        killedWithAFolderOpened += modeOf(repoFolder) != 0555 || modeOf(repoFolder / kVadBundle) != 0555 ? 1 : 0;

        EXPECT_EQ(loadAsUser(0), "returned");
        expectFinished(before);
        if (HasFailure()) break;
    }
    EXPECT_GE(killedWithTheRecord, 6);
    EXPECT_GE(killedWithAFolderOpened, 4);
}

// After a kill the user opens the whole set to writing (`chmod -R u+w`, as a refusal advises): the
// next load finishes the repair and gives the read-only mode back only to the one folder the
// killed repair had open; every other folder keeps the mode the user gave it.
TEST_F(SetReplacementKillTest, whatTheUserOpenedAfterAKillStaysOpen) {
    int killedWithAFolderOpened = 0;
    for (unsigned killAt = 1;; ++killAt) {
        SCOPED_TRACE("killed at step " + std::to_string(killAt));
        layOutReadOnly();
        const std::string outcome = loadAsUser(killAt);
        if (outcome == "returned") break;
        ASSERT_EQ(outcome, testsupport::kKilledOutcome);
        std::vector<fs::path> folders{repoFolder};
        for (const auto& entry : fs::recursive_directory_iterator(repoFolder)) {
            if (entry.is_directory() && !entry.is_symlink()) folders.push_back(entry.path());
        }
        std::set<fs::path> openAtTheKill;
        for (const auto& folder : folders) {
            if (modeOf(folder) != 0555) openAtTheKill.insert(folder);
        }
        ASSERT_LE(openAtTheKill.size(), 1u);
        killedWithAFolderOpened += openAtTheKill.empty() ? 0 : 1;
        for (const auto& entry : fs::recursive_directory_iterator(repoFolder)) {
            if (!entry.is_symlink()) fs::permissions(entry.path(), fs::perms::owner_write, fs::perm_options::add);
        }
        fs::permissions(repoFolder, fs::perms::owner_write, fs::perm_options::add);

        EXPECT_EQ(loadAsUser(0), "returned");
        for (const auto& folder : folders) {
            EXPECT_EQ(modeOf(folder), openAtTheKill.contains(folder) ? 0555u : 0755u) << folder;
        }
        if (HasFailure()) break;
    }
    EXPECT_GE(killedWithAFolderOpened, 4);
}

// A read-only folder is opened to its owner just for the change it must take (a rename, the
// record) and closed again right after: at no step of a repair are two folders open at once.
TEST_F(SetReplacementKillTest, aReadOnlyFolderIsOpenOnlyForItsOwnChange) {
    layOutReadOnly();
    const fs::path seen = scratch / "modes";
    const fs::path folder = models;
    const fs::path set = repoFolder;
    net::closeIdleConnections();
    EXPECT_EQ(testsupport::outcomeAsUnprivilegedUser([&] {
                  setStepHook([&] {
                      std::ofstream(seen, std::ios::app) << modeOf(set) << " " << modeOf(set / kVadBundle) << "\n";
                  });
                  ModelHub::loadModels(Repo::vad, {kVadBundle}, folder, ml::ComputeUnits::cpuOnly);
              }),
              "returned");
    std::ifstream lines(seen);
    int steps = 0;
    int opened = 0;
    for (mode_t setMode = 0, bundleMode = 0; lines >> setMode >> bundleMode; ++steps) {
        EXPECT_FALSE(setMode != 0555 && bundleMode != 0555) << "both open at step " << steps + 1;
        opened += setMode != 0555 || bundleMode != 0555 ? 1 : 0;
    }
    EXPECT_GT(steps, 10);
    EXPECT_GT(opened, 0);
    EXPECT_EQ(modeOf(repoFolder), 0555u);
    EXPECT_EQ(modeOf(repoFolder / kVadBundle), 0555u);
}

// A recovery is killed at each of its own steps too, after repairs killed with the record
// pending: with no folder open, with the set folder open and with the bundle folder open. The
// load after it still ends with everything as it must be.
TEST_F(SetReplacementKillTest, aKilledRecoveryIsFinishedByTheLoadAfterIt) {
    int recoveriesKilled = 0;
    std::set<std::pair<mode_t, mode_t>> openingsMet;
    for (unsigned killAt = 1;; ++killAt) {
        layOutReadOnly();
        const std::string outcome = loadAsUser(killAt);
        if (outcome == "returned") break;
        ASSERT_EQ(outcome, testsupport::kKilledOutcome);
        // The first kill of each kind stands for the others: what differs between the renames is
        // only which file is next.
        if (!fs::exists(repoFolder / SetReplacement::markerName) ||
            !openingsMet.emplace(modeOf(repoFolder), modeOf(repoFolder / kVadBundle)).second) {
            continue;
        }
        for (unsigned recoveryKilledAt = 1;; ++recoveryKilledAt) {
            SCOPED_TRACE("repair killed at step " + std::to_string(killAt) + ", its recovery at step " +
                         std::to_string(recoveryKilledAt));
            layOutReadOnly();
            const auto laidOut = state();
            ASSERT_EQ(loadAsUser(killAt), testsupport::kKilledOutcome);
            const std::string recovery = loadAsUser(recoveryKilledAt);
            if (recovery == "returned") break;
            ASSERT_EQ(recovery, testsupport::kKilledOutcome);
            ++recoveriesKilled;
            EXPECT_EQ(loadAsUser(0), "returned");
            expectFinished(laidOut);
            if (HasFailure()) return;
        }
    }
    EXPECT_EQ(openingsMet.size(), 3u);
    EXPECT_GE(recoveriesKilled, 10);
}

// A set folder that is a link gives way to a real folder at any step: the next load finishes,
// and what the link led to stays as it was.
TEST_F(SetReplacementTest, aKillWhileALinkGivesWayIsFinishedByTheNextLoad) {
    const fs::path target = scratch / "the-users-set";
    for (unsigned killAt = 1;; ++killAt) {
        SCOPED_TRACE("killed at step " + std::to_string(killAt));
        removeTree(models);
        removeTree(target);
        placeLocally(target, false);
        writeFile(target / "notes.txt", "the user's own file");
        fs::create_directories(models);
        fs::create_directory_symlink(target, repoFolder);
        const auto before = folderContent(target);
        net::closeIdleConnections();
        const std::string outcome = testsupport::outcomeKilledAtStep(
            killAt, [&] { ModelHub::loadModels(Repo::vad, {kVadBundle}, models, ml::ComputeUnits::cpuOnly); });
        if (outcome == "returned") break;
        ASSERT_EQ(outcome, testsupport::kKilledOutcome);

        EXPECT_EQ(load().size(), 1u);
        expectRepaired();
        EXPECT_FALSE(fs::is_symlink(repoFolder));
        EXPECT_EQ(folderContent(target), before);
        if (HasFailure()) break;
    }
}

}  // namespace
}  // namespace sonalith
