// Where the file system keeps no birth time (ext4 with 128-byte inodes, as older installs have),
// a folder made at a freed inode looks the very same as the folder that had it. A folder the user
// makes beside the set, at the replacement's name, once a replacement killed at any step had moved
// the old set away, is never taken for that old set: the next load leaves it as it is.
#include "SetReplacementFixture.hpp"
#include "Support/FileSystemWithoutBirthTimes.hpp"
#include "Support/GuardedCall.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace sonalith {
namespace {

namespace fs = std::filesystem;
using downloadtest::SetReplacementTest;
using downloadtest::writeFile;

TEST_F(SetReplacementTest, aFolderMadeLaterAtTheReplacementsNameIsNeverTakenForTheOldSetWithoutBirthTimes) {
    const fs::path mounted = root / "mounted";
    fs::create_directories(mounted);
    net::closeIdleConnections();
    const std::string outcome = testsupport::outcomeInChild(
        [&] {
            const auto mount = testsupport::mountFileSystemWithoutBirthTimes(scratch / "image", mounted);
            if (!mount.isMounted) throw std::runtime_error(mount.whyNot);
            models = mounted / "Models";
            repoFolder = models / Repo(Repo::vad).folderName();
            replacement = SetReplacement::replacementFolder(repoFolder);
            int foldersMade = 0;
            for (unsigned killAt = 1;; ++killAt) {
                const std::string at = "killed at step " + std::to_string(killAt) + ": ";
                removeTree(models);
                placeLocally(repoFolder, false);
                writeFile(repoFolder / "notes.txt", "the user's own file");
                net::closeIdleConnections();
                const std::string killed = testsupport::outcomeKilledAtStep(killAt, [&] {
                    ModelHub::loadModels(Repo::vad, {downloadtest::kVadBundle}, models, ml::ComputeUnits::cpuOnly);
                });
                if (killed == "returned") break;
                if (killed != testsupport::kKilledOutcome) throw std::runtime_error(at + killed);
                const bool isMarked = fs::exists(repoFolder / SetReplacement::markerName);
                const bool isMadeBeside = isMarked && !fs::exists(fs::symlink_status(replacement));
                if (isMadeBeside) {
                    // The first folder made on the file system since, as the user's first mkdir there.
                    fs::create_directory(replacement);
                    writeFile(replacement / "mine.txt", "the user's");
                    writeFile(replacement / "deep" / "more.txt", "the user's too");
                    ++foldersMade;
                }
                const auto besideBefore = isMadeBeside ? testsupport::folderContent(replacement) : decltype(testsupport::folderContent(replacement)){};
                load();
                if (setFiles(repoFolder) != bundleFiles) throw std::runtime_error(at + "the set is not whole");
                if (readFile(repoFolder / "notes.txt") != "the user's own file") throw std::runtime_error(at + "notes.txt is lost");
                if (isMadeBeside && (!fs::is_directory(replacement) || testsupport::folderContent(replacement) != besideBefore)) {
                    throw std::runtime_error(at + "the user's folder beside the set was taken for the old set");
                }
            }
            if (foldersMade == 0) throw std::runtime_error("no kill left the marker with the old set gone from its name");
        },
        600);
    if (outcome.starts_with(testsupport::kNoFileSystemWithoutBirthTimes)) GTEST_SKIP() << outcome;
    EXPECT_EQ(outcome, "returned");
}

}  // namespace
}  // namespace sonalith
