/*
 * Exercises ModelCache's filesystem helpers in a fresh temporary directory for each test. The
 * tests cover finding which models are missing, telling apart the ways a compiled model folder can
 * be malformed, creating directories while clearing stray files only inside the models directory,
 * and purging a corrupted cache. The purge tests show that it asks a callback whether the folder
 * is still corrupted before deleting. They also show it waits on the folder's RepositoryLock, so a
 * download holding the lock keeps its files.
 */
#include "Sonalith/Shared/Download/ModelCache.hpp"

#include "DownloadTestSupport.hpp"
#include "Sonalith/Shared/CancellationError.hpp"
#include "Sonalith/Shared/Download/RepositoryLock.hpp"
#include "Support/StandardStreamCapture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stop_token>

namespace sonalith {
namespace {

namespace fs = std::filesystem;
using downloadtest::readFile;
using downloadtest::writeFile;
using ::testing::HasSubstr;

class ModelCacheTest : public ::testing::Test {
protected:
    // Each test gets its own directory, which TearDown removes with errors ignored so a failed
    // cleanup does not fail the test.
    void SetUp() override { root = downloadtest::makeTempDirectory(); }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
    fs::path root;
};

// An empty request gives nothing, and the result comes back sorted. A name with a slash is looked
// up as a nested path, and both an existing directory and an existing file count as present.
TEST_F(ModelCacheTest, missingModelsAreSortedAndNestedNamesLookedUp) {
    EXPECT_TRUE(ModelCache::missingModels(root, {}).empty());
    EXPECT_EQ(ModelCache::missingModels(root, {"b", "a"}), (std::vector<std::string>{"a", "b"}));
    fs::create_directories(root / "encoder" / "encoder_int8.mlmodelc");
    writeFile(root / "vocab.json", "{}");
    EXPECT_EQ(ModelCache::missingModels(root, {"encoder/encoder_int8.mlmodelc", "vocab.json", "x.mlmodelc"}),
              (std::vector<std::string>{"x.mlmodelc"}));
}

// A missing path, a plain file, and a directory without coremldata.bin each give their own
// message. The last is a fileReadCorruptFile error whose path points at the absent file. An empty
// coremldata.bin is enough to pass.
TEST_F(ModelCacheTest, layoutChecksTellTheThreeFailuresApart) {
    EXPECT_THAT([&] { ModelCache::validateCompiledModelLayout(root / "Encoder.mlmodelc", "Encoder.mlmodelc"); },
                ::testing::ThrowsMessage<ModelCacheError>(::testing::StrEq("Model file not found: Encoder.mlmodelc")));
    writeFile(root / "Plain.mlmodelc", "x");
    EXPECT_THAT([&] { ModelCache::validateCompiledModelLayout(root / "Plain.mlmodelc", "Plain.mlmodelc"); },
                ::testing::ThrowsMessage<ModelCacheError>(::testing::StrEq("Model path is not a directory: Plain.mlmodelc")));
    fs::create_directories(root / "Empty.mlmodelc");
    try {
        testing::CapturedStreams streams;
        downloadtest::captureInto(
            streams, [&] { ModelCache::validateCompiledModelLayout(root / "Empty.mlmodelc", "Empty.mlmodelc"); });
        FAIL() << "expected a layout error";
    } catch (const ModelCacheError& error) {
        EXPECT_EQ(error.kind, ModelCacheError::Kind::fileReadCorruptFile);
        EXPECT_STREQ(error.what(), "Missing coremldata.bin in model: Empty.mlmodelc");
        EXPECT_EQ(error.path, root / "Empty.mlmodelc" / "coremldata.bin");
    }
    writeFile(root / "Empty.mlmodelc" / "coremldata.bin", "");
    EXPECT_NO_THROW(ModelCache::validateCompiledModelLayout(root / "Empty.mlmodelc", "Empty.mlmodelc"));
}

// A file in the way inside the models directory is removed with a logged line, and then the whole
// chain down to a/b is created.
TEST_F(ModelCacheTest, blockingFileInsideTheModelsDirectoryIsReplaced) {
    const fs::path models = root / "Models";
    writeFile(models / "repo" / "blocker", "stray");
    const auto captured = testing::captureStandardStreams(
        [&] { ModelCache::createDirectoryRobustly(models / "repo" / "blocker" / "a" / "b", models); });
    EXPECT_TRUE(fs::is_directory(models / "repo" / "blocker" / "a" / "b"));
    EXPECT_THAT(captured.standardError,
                HasSubstr("Removing file blocking directory creation: " + (models / "repo" / "blocker").string() + "\n"));
}

// When the blocking file is the models directory itself or lies outside it,
// createDirectoryRobustly throws filesystem_error and leaves the file where it was.
TEST_F(ModelCacheTest, fileAtOrAboveTheModelsDirectoryIsNeverRemoved) {
    writeFile(root / "Models", "not a folder");
    EXPECT_THROW(ModelCache::createDirectoryRobustly(root / "Models" / "repo", root / "Models"), fs::filesystem_error);
    EXPECT_TRUE(fs::is_regular_file(root / "Models"));
    writeFile(root / "outside", "keep");
    EXPECT_THROW(ModelCache::createDirectoryRobustly(root / "outside" / "x", root / "Models"), fs::filesystem_error);
    EXPECT_TRUE(fs::is_regular_file(root / "outside"));
}

// A symbolic link inside the models directory ends in ModelCacheError, and nothing is created at
// the place it points to.
TEST_F(ModelCacheTest, symbolicLinkInsideTheModelsDirectoryIsNotFollowed) {
    const fs::path models = root / "Models";
    fs::create_directories(models);
    fs::create_directories(root / "elsewhere");
    fs::create_directory_symlink(root / "elsewhere", models / "repo");
    EXPECT_THROW(ModelCache::createDirectoryRobustly(models / "repo" / "sub", models), ModelCacheError);
    EXPECT_FALSE(fs::exists(root / "elsewhere" / "sub"));
}

// Purging returns true after deleting the folder and false when there was no folder; neither case
// writes anything to standard error.
TEST_F(ModelCacheTest, purgeDeletesQuietlyAndIgnoresAMissingFolder) {
    writeFile(root / "repo" / "a" / "b.bin", "x");
    const auto captured = testing::captureStandardStreams([&] {
        EXPECT_TRUE(ModelCache::purgeCorruptedCache(root / "repo", [] { return true; }));
        EXPECT_FALSE(ModelCache::purgeCorruptedCache(root / "never-there", [] { return true; }));
    });
    EXPECT_FALSE(fs::exists(root / "repo"));
    EXPECT_FALSE(fs::exists(root / "never-there"));
    EXPECT_EQ(captured.standardError, "");
}

// When the callback reports that the folder is no longer corrupted, nothing is deleted and false
// is returned.
TEST_F(ModelCacheTest, purgeKeepsAFolderThatIsNoLongerCorrupted) {
    writeFile(root / "repo" / "a.bin", "fetched anew meanwhile");
    testing::captureStandardStreams([&] {
        EXPECT_FALSE(ModelCache::purgeCorruptedCache(root / "repo", [] { return false; }));
    });
    EXPECT_EQ(readFile(root / "repo" / "a.bin"), "fetched anew meanwhile");
}

// A download holds the folder's lock while it writes there, and a purge must not pull the folder
// from under it even when the check calls it corrupted: the purge waits for the lock (told to stop
// while it waits, it gives up) and deletes nothing meanwhile.
TEST_F(ModelCacheTest, purgeWaitsForTheLockOfADownloadInTheFolder) {
    writeFile(root / "repo" / "a.bin", "being downloaded");
    // This test holds the lock in place of a download, and the stop is requested up front, so the
    // purge's wait is cancelled at once.
    const RepositoryLock download(root / "repo");
    std::stop_source stop;
    stop.request_stop();
    bool isChecked = false;
    const auto isStillCorrupted = [&] {
        isChecked = true;
        return true;
    };
    testing::captureStandardStreams([&] {
        EXPECT_THROW(ModelCache::purgeCorruptedCache(root / "repo", isStillCorrupted, stop.get_token()), CancellationError);
    });
    // The corruption check never runs, because the purge gives up while it is still waiting for
    // the lock.
    EXPECT_FALSE(isChecked);
    EXPECT_EQ(readFile(root / "repo" / "a.bin"), "being downloaded");
}

}  // namespace
}  // namespace sonalith
