/*
 * Tests BundleStaging, which routes files belonging to a bundle folder such as Encoder.mlmodelc
 * into a sibling ".staging" folder and moves that folder into place once all of its files are
 * reported done. Files outside a bundle go straight to their path under the repository. Callers
 * ask destinationFor where to write each file, write it, then call fileDone. The bundle path must
 * not appear until its last file is done, and the final move must not replace something that
 * appeared there in the meantime.
 */
#include "Sonalith/Shared/Download/BundleStaging.hpp"

#include "Support/TestFiles.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

namespace sonalith {
namespace {

namespace fs = std::filesystem;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

// Uses lstat so that a symbolic link at path is identified itself rather than its target. A failed
// call is reported with the path, and the zero-initialised struct then yields inode 0.
ino_t inodeOf(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
    return status.st_ino;
}

class BundleStagingTest : public ::testing::Test {
protected:
    // Two files lie inside the Encoder.mlmodelc bundle, and one, vocab.json, lies outside it.
    const std::vector<std::string> files{"Encoder.mlmodelc/model.mil", "Encoder.mlmodelc/weights/weight.bin",
                                         "vocab.json"};
    testsupport::TemporaryDirectory directory;
    const fs::path repo = directory.path() / "repo";
    const fs::path bundle = repo / "Encoder.mlmodelc";
    const fs::path staged = repo / "Encoder.mlmodelc.staging";

    // Writes the file's own relative path as its content, so the test can later tell which file
    // ended up where.
    void fetch(const BundleStaging& staging, const std::string& relative) {
        testsupport::writeFile(staging.destinationFor(relative), relative);
    }
};

// The staging object is built before the repository folder exists. After the first bundle file is
// done the bundle is still absent. After the second, the whole folder, subfolder included, sits at
// its final path and the staging folder is gone, even though vocab.json is never reported done.
TEST_F(BundleStagingTest, aBundleAppearsWholeWithItsLastFile) {
    BundleStaging staging(repo, files);
    fs::create_directories(repo);
    EXPECT_EQ(staging.destinationFor("vocab.json"), repo / "vocab.json");
    EXPECT_EQ(staging.destinationFor("Encoder.mlmodelc/model.mil"), staged / "model.mil");
    fetch(staging, "Encoder.mlmodelc/model.mil");
    staging.fileDone("Encoder.mlmodelc/model.mil");
    EXPECT_FALSE(fs::exists(bundle));
    fetch(staging, "Encoder.mlmodelc/weights/weight.bin");
    staging.fileDone("Encoder.mlmodelc/weights/weight.bin");
    EXPECT_EQ(testsupport::readFile(bundle / "weights" / "weight.bin"), "Encoder.mlmodelc/weights/weight.bin");
    EXPECT_FALSE(fs::exists(staged));
}

// A folder made at the bundle's place while the download ran (by the user, or by another
// program) is not the download's to replace: the bundle stays staged, the folder as it was.
TEST_F(BundleStagingTest, aFolderThatAppearedAtTheBundlesPlaceIsNotReplaced) {
    BundleStaging staging(repo, files);
    fetch(staging, "Encoder.mlmodelc/model.mil");
    staging.fileDone("Encoder.mlmodelc/model.mil");
    fetch(staging, "Encoder.mlmodelc/weights/weight.bin");
    fs::create_directory(bundle);
    // The folder's inode is recorded so the test can tell the folder was kept, not removed and
    // made again.
    const ino_t folder = inodeOf(bundle);
    EXPECT_THAT([&] { staging.fileDone("Encoder.mlmodelc/weights/weight.bin"); },
                ThrowsMessage<fs::filesystem_error>(StrEq(
                    "filesystem error: cannot put the bundle in place: something else is there now: File exists [" +
                    staged.string() + "] [" + bundle.string() + "]")));
    // Same inode and still empty, so the move neither replaced nor filled the folder, and the
    // staged copy of model.mil is still there to read.
    EXPECT_EQ(inodeOf(bundle), folder);
    EXPECT_TRUE(fs::is_empty(bundle));
    EXPECT_EQ(testsupport::readFile(staged / "model.mil"), "Encoder.mlmodelc/model.mil");
}

}  // namespace
}  // namespace sonalith
