// The removal and the checks every recovery makes of what an interrupted run left, as the desktop
// user the service runs as (a child that drops root's privileges when the tests run as root).
#include "Platform/Base/OwnLeftover.hpp"
#include "Platform/Base/TreeRemoval.hpp"

#include "Support/GuardedCall.hpp"
#include "Support/TestFiles.hpp"
#include "Support/UnprivilegedUser.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>

namespace sonalith {
namespace {

namespace fs = std::filesystem;
using testsupport::folderContent;
using testsupport::TemporaryDirectory;
using testsupport::writeFile;

void setMode(const fs::path& path, mode_t mode) { ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path; }

// A tree as a user protects it: folders that forbid writing at every depth, one that forbids even
// reading, and a link out of the tree that must not be followed.
void layOutProtectedTree(const fs::path& tree, const fs::path& outside) {
    writeFile(tree / "a" / "b" / "weights.bin", "w");
    writeFile(tree / "a" / "notes.txt", "n");
    writeFile(tree / "hidden" / "x", "x");
    writeFile(outside / "kept.txt", "kept");
    fs::create_symlink(outside, tree / "a" / "out");
}

void protect(const fs::path& tree) {
    setMode(tree / "a" / "b", 0500);
    setMode(tree / "a", 0555);
    setMode(tree / "hidden", 0300);
    setMode(tree, 0500);
}

// The removal as a run makes it, and as a signal handler makes it.
struct RemovalCase {
    const char* name;
    std::function<void(const fs::path& tree)> remove;  // throws when it reports a failure
};

void PrintTo(const RemovalCase& c, std::ostream* out) { *out << c.name; }

class TreeRemovalTest : public ::testing::TestWithParam<RemovalCase> {};

TEST_P(TreeRemovalTest, removesFoldersTheUserProtectedButNothingALinkLeadsTo) {
    TemporaryDirectory directory;
    const fs::path tree = directory.path() / "set";
    const fs::path outside = directory.path() / "outside";
    layOutProtectedTree(tree, outside);
    testsupport::handToUnprivilegedUser(directory.path());
    protect(tree);
    setMode(outside, 0500);
    EXPECT_EQ(testsupport::outcomeAsUnprivilegedUser([&] { GetParam().remove(tree); }), "returned");
    EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
    EXPECT_EQ(folderContent(outside), (std::map<std::string, std::string>{{"kept.txt", "kept"}}));
    struct stat status {};
    ASSERT_EQ(::stat(outside.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0500u) << "a folder a link leads to is never changed";
}

INSTANTIATE_TEST_SUITE_P(
    Removals, TreeRemovalTest,
    ::testing::Values(RemovalCase{"asARun",
                                  [](const fs::path& tree) {
                                      if (removeTree(tree) != 8) throw std::runtime_error("not every entry was counted");
                                  }},
                      RemovalCase{"asASignalHandler",
                                  [](const fs::path& tree) {
                                      const int parent = ::open(tree.parent_path().c_str(), O_PATH | O_DIRECTORY);
                                      const bool isRemoved = removeTreeSignalSafe(parent, tree.filename().c_str());
                                      ::close(parent);
                                      if (!isRemoved) throw std::runtime_error("reported as not removed");
                                  }}),
    [](const auto& info) { return std::string(info.param.name); });

// What the user cannot remove stays, and the failure names it; folders of another owner keep
// their mode.
TEST(TreeRemoval, aFolderOfAnotherOwnerIsNeitherChangedNorEmptied) {
    if (!testsupport::isRoot()) GTEST_SKIP() << "needs a folder of another user, which only root can make";
    TemporaryDirectory directory;
    const fs::path tree = directory.path() / "set";
    writeFile(tree / "mine.txt", "m");
    writeFile(tree / "theirs" / "x", "x");
    testsupport::handToUnprivilegedUser(directory.path());
    ASSERT_EQ(::chown((tree / "theirs").c_str(), 0, 0), 0);
    setMode(tree / "theirs", 0555);
    EXPECT_EQ(testsupport::outcomeAsUnprivilegedUser([&] { removeTree(tree); }),
              "filesystem error: cannot remove: Permission denied [" + (tree / "theirs" / "x").string() + "]");
    EXPECT_TRUE(fs::exists(tree / "theirs" / "x"));
    struct stat status {};
    ASSERT_EQ(::stat((tree / "theirs").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0555u);
}

TEST(TreeRemoval, nothingThereIsNoError) {
    TemporaryDirectory directory;
    EXPECT_EQ(removeTree(directory.path() / "gone"), 0u);
    EXPECT_EQ(removeTree(directory.path() / "gone" / "deeper"), 0u);
    fs::create_symlink("nowhere", directory.path() / "dangling");
    EXPECT_EQ(removeTree(directory.path() / "dangling"), 1u);
    EXPECT_FALSE(fs::exists(fs::symlink_status(directory.path() / "dangling")));
}

// A record of a leftover is read only when it is a small regular file of this user's.
struct RecordCase {
    const char* name;
    std::function<void(const fs::path& record)> make;
    std::optional<std::string> expected;
};

void PrintTo(const RecordCase& c, std::ostream* out) { *out << c.name; }

class OwnRecordTest : public ::testing::TestWithParam<RecordCase> {};

TEST_P(OwnRecordTest, isReadOnlyWhenItIsOurs) {
    TemporaryDirectory directory;
    const fs::path record = directory.path() / "record";
    GetParam().make(record);
    // A guard that went missing would wait for a FIFO's writer, or read /dev/zero without end.
    EXPECT_EQ(testsupport::outcomeInChild([&] {
                  if (readOwnRecord(record, 64) != GetParam().expected) throw std::runtime_error("another reading");
              }, 30, std::uintmax_t{64} << 20),
              "returned");
}

INSTANTIATE_TEST_SUITE_P(
    Records, OwnRecordTest,
    ::testing::Values(
        RecordCase{"aSmallFile", [](const fs::path& record) { writeFile(record, "old set 1 2"); }, "old set 1 2"},
        RecordCase{"anEmptyFile", [](const fs::path& record) { writeFile(record, ""); }, ""},
        RecordCase{"atTheBound", [](const fs::path& record) { writeFile(record, std::string(64, 'r')); },
                   std::string(64, 'r')},
        RecordCase{"pastTheBound", [](const fs::path& record) { writeFile(record, std::string(65, 'r')); }, std::nullopt},
        RecordCase{"aFifo", testsupport::makeFifo, std::nullopt},
        RecordCase{"aLinkToDevZero", [](const fs::path& record) { fs::create_symlink("/dev/zero", record); }, std::nullopt},
        RecordCase{"aLinkToASmallFile",
                   [](const fs::path& record) {
                       writeFile(record.parent_path() / "real", "r");
                       fs::create_symlink("real", record);
                   },
                   std::nullopt},
        RecordCase{"aFolder", [](const fs::path& record) { fs::create_directory(record); }, std::nullopt},
        RecordCase{"missing", [](const fs::path&) {}, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OwnLeftover, aRecordOrFolderOfAnotherUserIsNotOurs) {
    if (!testsupport::isRoot()) GTEST_SKIP() << "needs files of another user, which only root can make";
    TemporaryDirectory directory;
    writeFile(directory.path() / "ours" / "record", "r");
    writeFile(directory.path() / "theirs" / "record", "r");
    testsupport::handToUnprivilegedUser(directory.path() / "ours");
    EXPECT_EQ(testsupport::outcomeAsUnprivilegedUser([&] {
                  if (!isOwnFolder(directory.path() / "ours")) throw std::runtime_error("ours taken for theirs");
                  if (readOwnRecord(directory.path() / "ours" / "record", 8) != "r") throw std::runtime_error("ours unread");
                  if (isOwnFolder(directory.path() / "theirs")) throw std::runtime_error("theirs taken for ours");
                  if (readOwnRecord(directory.path() / "theirs" / "record", 8)) throw std::runtime_error("theirs read");
              }),
              "returned");
}

}  // namespace
}  // namespace sonalith
