// The removal and the checks every recovery makes of what an interrupted run left, as the desktop
// user the service runs as (a child that drops root's privileges when the tests run as root).
#include "Platform/Base/OwnLeftover.hpp"
#include "Platform/Base/ScopedDescriptor.hpp"
#include "Platform/Base/TreeRemoval.hpp"

#include "Support/GuardedCall.hpp"
#include "Support/TestFiles.hpp"
#include "Support/UnprivilegedUser.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <set>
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
    bool isDepthBounded;                                // leaves what lies deeper than 32 folders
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

// A file that not even root may remove while the object lives (the immutable flag), where the
// file system keeps that flag.
class ImmutableFile {
public:
    explicit ImmutableFile(const fs::path& path) : file_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
        isSet_ = changeFlag(true);
    }
    ~ImmutableFile() {
        if (isSet_) changeFlag(false);
    }
    ImmutableFile(const ImmutableFile&) = delete;
    ImmutableFile& operator=(const ImmutableFile&) = delete;
    bool isSet() const { return isSet_; }

private:
    bool changeFlag(bool isImmutable) {
        int flags = 0;
        if (!file_.isOpen() || ::ioctl(file_.get(), FS_IOC_GETFLAGS, &flags) != 0) return false;
        flags = isImmutable ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
        return ::ioctl(file_.get(), FS_IOC_SETFLAGS, &flags) == 0;
    }

    ScopedDescriptor file_;
    bool isSet_ = false;
};

// Root removes whatever a folder of another owner holds, so as root the removal must fail below
// such a folder for it to stay and show its mode: the signal-safe removal fails past its depth,
// the other on a file that not even root may remove.
TEST_P(TreeRemovalTest, leavesTheModeOfAFolderOfAnotherOwnerThatItCannotEmptyEvenAsRoot) {
    if (!testsupport::isRoot()) GTEST_SKIP() << "needs root, whose chmod would change a folder of another owner";
    TemporaryDirectory directory;
    const fs::path tree = directory.path() / "set";
    const fs::path theirs = tree / "theirs";
    fs::path deepest = theirs;
    for (int depth = 0; depth < 40; ++depth) deepest /= "d";
    writeFile(deepest / "stuck", "s");
    const ImmutableFile stuck(deepest / "stuck");
    if (!GetParam().isDepthBounded && !stuck.isSet()) {
        GTEST_SKIP() << "the temporary folder's file system keeps no immutable flag, which makes the removal fail as root";
    }
    ASSERT_EQ(::lchown(theirs.c_str(), testsupport::unprivilegedUser().uid, testsupport::unprivilegedUser().gid), 0);
    setMode(theirs, 0500);
    EXPECT_ANY_THROW(GetParam().remove(tree));
    struct stat status {};
    ASSERT_EQ(::lstat(theirs.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0500u);
}

INSTANTIATE_TEST_SUITE_P(
    Removals, TreeRemovalTest,
    ::testing::Values(RemovalCase{"asARun",
                                  [](const fs::path& tree) {
                                      if (removeTree(tree) != 8) throw std::runtime_error("not every entry was counted");
                                  },
                                  false},
                      RemovalCase{"asASignalHandler",
                                  [](const fs::path& tree) {
                                      const int parent = ::open(tree.parent_path().c_str(), O_PATH | O_DIRECTORY);
                                      const bool isRemoved = removeTreeSignalSafe(parent, tree.filename().c_str());
                                      ::close(parent);
                                      if (!isRemoved) throw std::runtime_error("reported as not removed");
                                  },
                                  true}),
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

// Which entries of a folder any process opens from now on, by IN_OPEN: an open for reading or
// writing reports it, an O_PATH open (which reads nothing and cannot wait or act on a device)
// reports nothing.
class OpenedEntries {
public:
    explicit OpenedEntries(const fs::path& folder) : watch_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (!watch_.isOpen() || ::inotify_add_watch(watch_.get(), folder.c_str(), IN_OPEN) < 0) {
            throw std::runtime_error("cannot watch " + folder.string());
        }
    }

    // The names opened since the last call.
    std::set<std::string> names() {
        std::set<std::string> opened;
        alignas(inotify_event) char events[4096];
        for (ssize_t count; (count = ::read(watch_.get(), events, sizeof events)) > 0;) {
            for (ssize_t offset = 0; offset < count;) {
                const auto* event = reinterpret_cast<const inotify_event*>(events + offset);
                if ((event->mask & IN_OPEN) != 0 && event->len > 0) opened.insert(event->name);
                offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        return opened;
    }

private:
    ScopedDescriptor watch_;
};

void makeDeviceNode(const fs::path& record) {
    if (!testsupport::isRoot()) GTEST_SKIP() << "needs a device node, which only root can make";
    if (::mknod(record.c_str(), S_IFCHR | 0644, ::makedev(1, 3)) != 0) {
        GTEST_SKIP() << "cannot make a device node here: " << std::strerror(errno);
    }
    // Where devices are refused (nodev) even a missing check could not open one: nothing to see.
    if (!ScopedDescriptor(::open(record.c_str(), O_RDONLY | O_CLOEXEC)).isOpen()) {
        GTEST_SKIP() << "the temporary folder's file system opens no devices: " << std::strerror(errno);
    }
}

// A record of a leftover is read only when it is a small regular file of this user's; nothing
// else at its name is ever opened for reading.
struct RecordCase {
    const char* name;
    std::function<void(const fs::path& record)> make;  // may skip the case where it cannot be made
    std::optional<std::string> expected;
    bool isTheirs = false;  // kept by root when the folder is handed to the user
};

void PrintTo(const RecordCase& c, std::ostream* out) { *out << c.name; }

class OwnRecordTest : public ::testing::TestWithParam<RecordCase> {};

TEST_P(OwnRecordTest, isReadOnlyWhenItIsOursAndNothingElseIsOpened) {
    TemporaryDirectory directory;
    const fs::path record = directory.path() / "record";
    GetParam().make(record);
    if (IsSkipped()) return;
    testsupport::handToUnprivilegedUser(directory.path());
    if (GetParam().isTheirs) {
        ASSERT_EQ(::lchown(record.c_str(), 0, 0), 0);
    }
    // With a writer held, a blocking open of the FIFO would return, and show as an open.
    const ScopedDescriptor fifoWriter(fs::is_fifo(fs::symlink_status(record)) ? ::open(record.c_str(), O_RDWR | O_CLOEXEC) : -1);
    OpenedEntries opened(directory.path());
    // A guard that went missing would wait on a FIFO, or read /dev/zero without end.
    EXPECT_EQ(testsupport::outcomeAsUnprivilegedUser([&] {
                  if (readOwnRecord(record, 64) != GetParam().expected) throw std::runtime_error("another reading");
              }, 30, std::uintmax_t{64} << 20),
              "returned");
    EXPECT_EQ(opened.names(), GetParam().expected ? std::set<std::string>{"record"} : std::set<std::string>{});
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
        RecordCase{"aDeviceNode", makeDeviceNode, std::nullopt},
        RecordCase{"aFileOfAnotherUser",
                   [](const fs::path& record) {
                       if (!testsupport::isRoot()) GTEST_SKIP() << "needs a file of another user, which only root can make";
                       writeFile(record, "r");
                       setMode(record, 0644);  // one the user may read, so only its owner keeps it unread
                   },
                   std::nullopt, true},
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

// The room a record is read into follows the file, not the bound, and the bound holds for a file
// that holds more than its size says (one under /proc says 0).
TEST(OwnLeftover, takesRoomForTheFileAndReadsNoMoreThanTheBound) {
    TemporaryDirectory directory;
    writeFile(directory.path() / "record", "r");
    const fs::path sizedZero = "/proc/self/cmdline";
    const std::string command = testsupport::readFile(sizedZero);
    ASSERT_FALSE(command.empty());
    EXPECT_EQ(testsupport::outcomeInChild([&] {
                  if (readOwnRecord(directory.path() / "record", std::size_t{1} << 40) != "r") {
                      throw std::runtime_error("a small record under a huge bound unread");
                  }
                  if (readOwnRecord(sizedZero, command.size()) != command) throw std::runtime_error("cut at its size");
                  if (readOwnRecord(sizedZero, command.size() - 1)) throw std::runtime_error("read past the bound");
              }, 30, std::uintmax_t{64} << 20),
              "returned");
}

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
