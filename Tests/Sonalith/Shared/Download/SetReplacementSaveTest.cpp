// The user saves into the set while it is replaced: before the swap into the old set (after the
// carry-over linked that folder's entries over), since the swap into the new one. Nothing saved
// is lost, whichever step it came at, and whether the replacement then ends or is killed.
#include "SetReplacementFixture.hpp"
#include "Platform/Base/StepHook.hpp"
#include "Support/GuardedCall.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace sonalith {
namespace {

namespace fs = std::filesystem;
using downloadtest::entriesBelow;
using downloadtest::readFile;
using downloadtest::SetReplacementTest;
using downloadtest::writeFile;

class SetReplacementSaveTest : public SetReplacementTest {
protected:
    // The set with a few files of the user's: one at its top, one inside its bundle, and a folder
    // of theirs holding a file and a folder.
    void placeSet() {
        removeTree(models);
        fs::remove(removedAfterTheSwap());
        placeLocally(repoFolder, false);
        writeFile(repoFolder / "notes.txt", "the user's own file");
        writeFile(repoFolder / downloadtest::kVadBundle / "my-notes.txt", "inside the bundle");
        writeFile(repoFolder / "mine" / "note3.txt", "note 3");
        writeFile(repoFolder / "mine" / "docs" / "letter.txt", "a letter");
        writeFile(repoFolder / "mine" / "old.txt", "an old note");
        writeFile(repoFolder / "mine" / "drafts" / "draft.txt", "a draft");
    }

    // What the user does at one moment, by the set's path as any program of theirs would: a new
    // file, an editor's save (a new file renamed over the old one), a folder renamed, and a file
    // and a folder removed.
    void saveInto(unsigned step) {
        const std::string at = std::to_string(step);
        writeFile(repoFolder / "mine" / ("new-" + at + ".txt"), "saved at step " + at);
        writeFile(repoFolder / "mine" / ".note3.txt.swp", "edited at step " + at);
        fs::rename(repoFolder / "mine" / ".note3.txt.swp", repoFolder / "mine" / "note3.txt");
        fs::rename(repoFolder / "mine" / "docs", repoFolder / "mine" / ("docs-" + at));
        // Noted in a file: the save may come in a child process.
        if (fs::exists(repoFolder / SetReplacement::markerName)) writeFile(removedAfterTheSwap(), "");
        fs::remove(repoFolder / "mine" / "old.txt");
        fs::remove_all(repoFolder / "mine" / "drafts");
    }

    // The user's files that the saves leave as they are.
    static std::vector<std::string> untouchedPaths() {
        return {"notes.txt", downloadtest::kVadBundle + "/my-notes.txt", "mine"};
    }

    // The set is whole with everything the user had and saved, and nothing stays beside it.
    void expectEverySaveKept(unsigned step, const std::map<std::string, downloadtest::Entry>& untouched) {
        const std::string at = std::to_string(step);
        EXPECT_EQ(setFiles(repoFolder), bundleFiles);
        EXPECT_EQ(readFile(repoFolder / "mine" / ("new-" + at + ".txt")), "saved at step " + at);
        EXPECT_EQ(readFile(repoFolder / "mine" / "note3.txt"), "edited at step " + at);
        EXPECT_EQ(readFile(repoFolder / "mine" / ("docs-" + at) / "letter.txt"), "a letter");
        EXPECT_EQ(entriesBelow(repoFolder, untouchedPaths()), untouched);
        // What the user removed from the new set stays removed; from the old set after its
        // carry-over, it comes back.
        if (fs::exists(removedAfterTheSwap())) {
            EXPECT_FALSE(fs::exists(repoFolder / "mine" / "old.txt"));
            EXPECT_FALSE(fs::exists(repoFolder / "mine" / "drafts"));
        }
        expectNothingBeside();
    }

    fs::path removedAfterTheSwap() const { return scratch / "removed after the swap"; }
};

TEST_F(SetReplacementSaveTest, whatTheUserSavesAtAnyStepIsInTheSetAfterwards) {
    bool wasSavedAfterTheSwap = false;
    for (unsigned saveAt = 1;; ++saveAt) {
        SCOPED_TRACE("saved at step " + std::to_string(saveAt));
        placeSet();
        const auto untouched = entriesBelow(repoFolder, untouchedPaths());
        unsigned passed = 0;
        setStepHook([&] {
            if (++passed != saveAt) return;
            saveInto(saveAt);
            wasSavedAfterTheSwap = wasSavedAfterTheSwap || fs::exists(removedAfterTheSwap());
        });
        net::closeIdleConnections();
        EXPECT_EQ(load().size(), 1u);
        setStepHook(nullptr);
        if (passed < saveAt) break;
        expectEverySaveKept(saveAt, untouched);
        if (HasFailure()) break;
    }
    EXPECT_TRUE(wasSavedAfterTheSwap);
}

// The replacement is killed once it has swapped the new set in and the user has saved (at once
// when the save came after the swap), so that what was saved into the old set before the swap is
// settled by the next load, from what the marker records.
TEST_F(SetReplacementSaveTest, whatTheUserSavedIsInTheSetOnceTheLoadAfterAKillFinishes) {
    const fs::path unreached = scratch / "the save was not reached";
    bool wasKilled = false;
    for (unsigned saveAt = 1;; ++saveAt) {
        SCOPED_TRACE("saved at step " + std::to_string(saveAt));
        placeSet();
        const auto untouched = entriesBelow(repoFolder, untouchedPaths());
        net::closeIdleConnections();
        const std::string outcome = testsupport::outcomeInChild([&] {
            unsigned passed = 0;
            setStepHook([&] {
                if (++passed == saveAt) saveInto(saveAt);
                if (passed >= saveAt && fs::exists(repoFolder / SetReplacement::markerName)) ::kill(::getpid(), SIGKILL);
            });
            ModelHub::loadModels(Repo::vad, {downloadtest::kVadBundle}, models, ml::ComputeUnits::cpuOnly);
            if (passed < saveAt) writeFile(unreached, "");
        });
        if (fs::exists(unreached)) break;
        if (outcome != "returned") {
            ASSERT_EQ(outcome, testsupport::kKilledOutcome);
            wasKilled = true;
            EXPECT_EQ(load().size(), 1u);
        }
        expectEverySaveKept(saveAt, untouched);
        if (HasFailure()) break;
    }
    EXPECT_TRUE(wasKilled);
}

}  // namespace
}  // namespace sonalith
