/*
 * Checks that treeStamp of a folder changes after a change inside the tree and stays put
 * otherwise. Each parameterized case builds the same model folder, stamps it, applies its change
 * and compares a second stamp with the first. Changes counted are an append, a same-size rewrite
 * with a new modification time, a save over a file, an added or removed file, and a retargeted
 * link. A move out and back, and a write to a file outside that a link leads to, leave the stamp
 * as it was. A missing path gives nullopt, and an entry bound limits how many entries a stamp
 * covers.
 */
#include "Platform/Base/TreeStamp.hpp"

#include "Support/TestFiles.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

namespace sonalith {
namespace {

namespace fs = std::filesystem;

// Puts the modification time of `path` at a time of its own, apart from any the clock gives now.
void setModifiedApart(const fs::path& path, std::time_t seconds = 1000000000) {
    // UTIME_OMIT in the first slot leaves the access time alone; the second slot sets the
    // modification time to `seconds` with zero nanoseconds, so a rewrite differs in time even if
    // the clock did not move between the two stamps. AT_SYMLINK_NOFOLLOW sets a link's own time,
    // not its target's.
    const struct timespec times[2] = {{0, UTIME_OMIT}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// Writes the new content beside the file and renames it over the old one, so the path now names
// another file even when the bytes are the same; aSaveOverAFile writes "{}" again and still
// expects a change.
void renameOver(const fs::path& file, const std::string& content) {
    testsupport::writeFile(file.string() + ".new", content);
    fs::rename(file.string() + ".new", file);
}

// What happens to a model folder (weights.bin and config.json, and a link to notes outside it)
// between two stamps of it.
struct ChangeCase {
    const char* name;
    // Runs between the two stamps; isSeen says whether the second stamp must differ from the
    // first.
    std::function<void(const fs::path& model)> change;
    bool isSeen;
};

void PrintTo(const ChangeCase& c, std::ostream* out) { *out << c.name; }

class TreeStampTest : public ::testing::TestWithParam<ChangeCase> {};

TEST_P(TreeStampTest, changesOnlyWithAChangeInsideTheTree) {
    testsupport::TemporaryDirectory directory;
    const fs::path model = directory.path() / "model";
    testsupport::writeFile(model / "weights.bin", "weights");
    testsupport::writeFile(model / "config.json", "{}");
    testsupport::writeFile(directory.path() / "notes.txt", "mine");
    // The link leads outside the model folder, so aWriteToWhatALinkLeadsTo shows that the stamp
    // does not follow it to its target's content.
    fs::create_symlink(directory.path() / "notes.txt", model / "notes");
    const std::optional<std::string> before = treeStamp(model);
    ASSERT_TRUE(before);
    GetParam().change(model);
    // optional comparison: a nullopt after the change would also count as a change.
    EXPECT_EQ(treeStamp(model) != before, GetParam().isSeen);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, TreeStampTest,
    ::testing::Values(
        ChangeCase{"nothing", [](const fs::path&) {}, false},
        // A rename sets the top's change time, which is left out.
        ChangeCase{"aMoveIntoAnotherFolderAndBack",
                   [](const fs::path& model) {
                       const fs::path elsewhere = model.parent_path() / "elsewhere";
                       fs::create_directory(elsewhere);
                       fs::rename(model, elsewhere / "model");
                       fs::rename(elsewhere / "model", model);
                   },
                   false},
        ChangeCase{"aWriteToWhatALinkLeadsTo",
                   [](const fs::path& model) { std::ofstream(model.parent_path() / "notes.txt", std::ios::app) << "!"; },
                   false},
        ChangeCase{"anAppendInside", [](const fs::path& model) { std::ofstream(model / "weights.bin", std::ios::app) << "!"; },
                   true},
        ChangeCase{"aRewriteToTheSameSize",
                   [](const fs::path& model) {
                       // "WEIGHTS" overwrites the seven bytes of "weights" in place, so the size
                       // stays 7; only the bytes and the modification time set next tell the two
                       // versions apart.
                       std::fstream(model / "weights.bin", std::ios::in | std::ios::out | std::ios::binary) << "WEIGHTS";
                       setModifiedApart(model / "weights.bin");
                   },
                   true},
        ChangeCase{"aSaveOverAFile", [](const fs::path& model) { renameOver(model / "config.json", "{}"); }, true},
        ChangeCase{"aFileAdded", [](const fs::path& model) { testsupport::writeFile(model / "extra.bin", ""); }, true},
        ChangeCase{"aFileRemoved", [](const fs::path& model) { fs::remove(model / "config.json"); }, true},
        ChangeCase{"theLinkLeadingElsewhere",
                   [](const fs::path& model) {
                       fs::remove(model / "notes");
                       // Same link name, other target: the stamp must take in the target text
                       // itself.
                       fs::create_symlink(model / "config.json", model / "notes");
                   },
                   true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TreeStamp, isNothingWhereNothingIs) {
    testsupport::TemporaryDirectory directory;
    // A missing path gives no stamp, not a stamp of an empty tree.
    EXPECT_EQ(treeStamp(directory.path() / "gone"), std::nullopt);
}

// Past the bound, the first entries stand for a folder, and a change elsewhere goes unseen.
TEST(TreeStamp, stampsNoMoreEntriesThanAsked) {
    testsupport::TemporaryDirectory directory;
    const fs::path model = directory.path() / "model";
    testsupport::writeFile(model / "weights.bin", "weights");
    // With bound 0 the stamp covers no entry, so the append to weights.bin below cannot show in
    // it.
    const std::optional<std::string> before = treeStamp(model, 0);
    std::ofstream(model / "weights.bin", std::ios::app) << "!";
    EXPECT_EQ(treeStamp(model, 0), before);
    // Bound 1 takes weights.bin in, so this stamp differs from the bound-0 one.
    EXPECT_NE(treeStamp(model, 1), before);
}

}  // namespace
}  // namespace sonalith
