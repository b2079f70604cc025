#include "Platform/Base/FolderLock.hpp"

#include "Support/GuardedCall.hpp"
#include "Support/TestFiles.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>

namespace sonalith {
namespace {

namespace fs = std::filesystem;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

class FolderLockTest : public ::testing::Test {
protected:
    FolderLockTest() { fs::create_directory(folder); }

    testsupport::TemporaryDirectory directory;
    const fs::path folder = directory.path() / "m";
};

TEST_F(FolderLockTest, isTakenByOneAtATime) {
    std::optional<FolderLock> first = FolderLock::tryTake(folder);
    ASSERT_TRUE(first->isTaken());
    const FolderLock second = FolderLock::tryTake(folder);
    EXPECT_FALSE(second.isTaken());
    EXPECT_TRUE(second.isHeldByAnother());
    first.reset();
    EXPECT_TRUE(FolderLock::tryTake(folder).isTaken());
}

// A process that holds the lock until the test lets it go, and then ends.
std::function<void()> holdingTheLockOf(const fs::path& folder) {
    return [folder] {
        const FolderLock lock = FolderLock::tryTake(folder);
        if (lock.isTaken()) testsupport::stopHere();
    };
}

// Another process waits for the lock until its holder lets it go, and then takes it.
TEST_F(FolderLockTest, aWaitEndsWhenTheLockIsLetGo) {
    testsupport::ChildCall holder(holdingTheLockOf(folder));
    ASSERT_TRUE(holder.waitUntilStopped());
    testsupport::ChildCall waiter([&] {
        if (!FolderLock::waitFor(folder, "m").isTaken()) throw std::runtime_error("not taken");
    });
    ASSERT_FALSE(waiter.waitUntilEndedOrWaitingForALock()) << waiter.outcome();
    holder.letGo();
    EXPECT_EQ(holder.outcome(), "returned");
    EXPECT_EQ(waiter.outcome(), "returned");
}

// A process killed while it holds the lock holds it no more.
TEST_F(FolderLockTest, goesWithAKilledProcess) {
    {
        testsupport::ChildCall holder(holdingTheLockOf(folder));
        ASSERT_TRUE(holder.waitUntilStopped());
        EXPECT_TRUE(FolderLock::tryTake(folder).isHeldByAnother());
    }
    EXPECT_TRUE(FolderLock::tryTake(folder).isTaken());
}

// A link to a folder is never taken for the folder it leads to.
TEST_F(FolderLockTest, isNeverTakenThroughALink) {
    fs::create_directory_symlink(folder, directory.path() / "link");
    const FolderLock lock = FolderLock::tryTake(directory.path() / "link");
    EXPECT_FALSE(lock.isTaken());
    EXPECT_FALSE(lock.isHeldByAnother());
}

TEST_F(FolderLockTest, aWaitForAFolderThatIsNotThereNamesIt) {
    EXPECT_THAT([&] { FolderLock::waitFor(directory.path() / "gone", "gone"); },
                ThrowsMessage<fs::filesystem_error>(
                    StrEq("filesystem error: cannot lock the folder: No such file or directory [gone]")));
}

}  // namespace
}  // namespace sonalith
