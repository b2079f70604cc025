/*
 * Checks that TtsCacheDirectory::ensure and ensureModels return $HOME/.cache/sonalith and its
 * Models folder, and create them when absent. The tests also check that existing contents survive
 * a second call, that two racing threads get the same folder, that a plain file already at the
 * path is returned unchanged, and that a folder that cannot be created raises filesystem_error.
 * Each test sets HOME to a fresh temporary directory for its own scope.
 */
#include "Sonalith/TTS/Shared/TtsCacheDirectory.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "Support/ModelBundleBuilder.hpp"
#include "Support/ScopedEnvironment.hpp"

namespace sonalith {
namespace {

namespace fs = std::filesystem;
using testsupport::ScopedEnvironment;
using testsupport::TemporaryDirectory;

TEST(TtsCacheDirectoryTest, createsTheRootUnderHomeOnceAndReturnsItAgain) {
    TemporaryDirectory home;
    ScopedEnvironment environment("HOME", home.path().string());
    const fs::path expected = home.path() / ".cache" / "sonalith";

    const fs::path first = TtsCacheDirectory::ensure();
    EXPECT_EQ(first, expected);
    EXPECT_TRUE(fs::is_directory(expected));
    // The marker written after the first call lets the next check show that the second call left
    // the folder's contents alone.
    std::ofstream(expected / "kept.txt") << "stays";

    EXPECT_EQ(TtsCacheDirectory::ensure(), expected);
    EXPECT_TRUE(fs::exists(expected / "kept.txt"));  // not made afresh
}

TEST(TtsCacheDirectoryTest, theModelsFolderIsMadeBelowTheRoot) {
    TemporaryDirectory home;
    ScopedEnvironment environment("HOME", home.path().string());
    const fs::path expected = home.path() / ".cache" / "sonalith" / "Models";
    EXPECT_EQ(TtsCacheDirectory::ensureModels(), expected);
    EXPECT_TRUE(fs::is_directory(expected));
    // Same marker check one level down, so ensureModels is shown to reuse the Models folder rather
    // than recreating it.
    std::ofstream(expected / "kept.txt") << "stays";
    EXPECT_EQ(TtsCacheDirectory::ensureModels(), expected);
    EXPECT_TRUE(fs::exists(expected / "kept.txt"));
}

// Both threads try to create the same missing folders at once; each must come back with the same
// path and neither may throw.
TEST(TtsCacheDirectoryTest, twoThreadsRacingBothGetTheFolder) {
    TemporaryDirectory home;
    ScopedEnvironment environment("HOME", home.path().string());
    fs::path fromFirst;
    fs::path fromSecond;
    std::thread first([&] { fromFirst = TtsCacheDirectory::ensure(); });
    std::thread second([&] { fromSecond = TtsCacheDirectory::ensure(); });
    first.join();
    second.join();
    EXPECT_EQ(fromFirst, home.path() / ".cache" / "sonalith");
    EXPECT_EQ(fromSecond, fromFirst);
    EXPECT_TRUE(fs::is_directory(fromFirst));
}

// ensure does not insist on a directory: the regular file at the root path is neither replaced nor
// reported as an error.
TEST(TtsCacheDirectoryTest, aPlainFileAtThePathIsReturnedUntouched) {
    TemporaryDirectory home;
    ScopedEnvironment environment("HOME", home.path().string());
    fs::create_directories(home.path() / ".cache");
    std::ofstream(home.path() / ".cache" / "sonalith") << "not a folder";

    EXPECT_EQ(TtsCacheDirectory::ensure(), home.path() / ".cache" / "sonalith");
    EXPECT_TRUE(fs::is_regular_file(home.path() / ".cache" / "sonalith"));
}

// HOME names a regular file, so .cache cannot be made beneath it, and the failure propagates as
// the filesystem error itself.
TEST(TtsCacheDirectoryTest, aFolderThatCannotBeMadeRaisesTheFileSystemError) {
    TemporaryDirectory scratch;
    const fs::path fileAsHome = scratch.path() / "home-is-a-file";
    std::ofstream(fileAsHome) << "x";
    ScopedEnvironment environment("HOME", fileAsHome.string());
    EXPECT_THROW(TtsCacheDirectory::ensure(), fs::filesystem_error);
}

}  // namespace
}  // namespace sonalith
