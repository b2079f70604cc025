/*
 * Checks writeAtomically, which replaces a file's content through a temporary file in the target's
 * folder. The tests cover the mode of new files under several umasks, the mode kept by replaced
 * files, no leftover entries after success or failure, a missing parent folder, and writes through
 * chains of symbolic links, dangling links and link loops. ScopedUmask changes the process-wide
 * umask for one scope and restores it, and modeOf and entryCount read back the results.
 */
#include "Sonalith/Shared/AtomicFileWrite.hpp"

#include "Support/TestFiles.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

namespace sonalith {
namespace {

namespace fs = std::filesystem;
using testsupport::TemporaryDirectory;

// Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the file-type
// bits, so 0100640 becomes 0640.
mode_t modeOf(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(stat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

// Sets the umask for one test and puts the old one back.
class ScopedUmask {
public:
    // umask returns the mask it replaces, which is kept for the destructor.
    explicit ScopedUmask(mode_t mask) : previous_(umask(mask)) {}
    ~ScopedUmask() { umask(previous_); }
    // Copying is deleted so that the old mask is restored exactly once.
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

private:
    mode_t previous_;
};

TEST(AtomicFileWrite, newFileGetsThePlainModeUnderTheUmask) {
    TemporaryDirectory folder;
    for (const mode_t mask : {mode_t{022}, mode_t{077}, mode_t{002}}) {
        ScopedUmask scoped(mask);
        // to_string prints the mask in decimal (18, 63, 2); it only keeps the file names distinct.
        const fs::path path = folder.path() / ("new-" + std::to_string(mask) + ".json");
        writeAtomically(path, "[]");
        // 022 gives 0644, 077 gives 0600 and 002 gives 0664; std::oct affects only the failure
        // message.
        EXPECT_EQ(modeOf(path), 0666 & ~mask) << "umask " << std::oct << mask;
        EXPECT_EQ(testsupport::readFile(path), "[]");
    }
}

TEST(AtomicFileWrite, replacedFileKeepsItsModeAndNoTemporaryIsLeft) {
    TemporaryDirectory folder;
    // Under umask 022 a fresh file would get 0644, so reading 0640 afterwards shows the old file's
    // mode was carried over.
    ScopedUmask scoped(022);
    const fs::path path = folder.path() / "kept.json";
    testsupport::writeFile(path, "old");
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    writeAtomically(path, "new");
    EXPECT_EQ(modeOf(path), mode_t{0640});
    EXPECT_EQ(testsupport::readFile(path), "new");
    // One entry left means the temporary file was renamed or removed, not left beside the target.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 1);
}

TEST(AtomicFileWrite, missingFolderFailsAndCreatesNothing) {
    TemporaryDirectory folder;
    EXPECT_THROW(writeAtomically(folder.path() / "absent" / "file.json", "x"), fs::filesystem_error);
    // The failed write must not create the missing parent folder either.
    EXPECT_FALSE(fs::exists(folder.path() / "absent"));
}

// Counts only direct entries of the folder, without descending into subfolders.
size_t entryCount(const fs::path& folder) {
    return static_cast<size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

// A link to a file elsewhere stays a link; the file it leads to gets the content and keeps its
// mode, and the temporary file is made (and gone) in the target's folder.
TEST(AtomicFileWrite, writesThroughASymbolicLinkToItsTarget) {
    TemporaryDirectory folder;
    fs::create_directory(folder.path() / "links");
    fs::create_directory(folder.path() / "data");
    const fs::path target = folder.path() / "data" / "speakers.json";
    testsupport::writeFile(target, "old");
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
    const fs::path link = folder.path() / "links" / "export.json";
    // The relative target is resolved against the link's own folder, and the second link points at
    // the first, so two hops must be followed.
    fs::create_symlink("../data/speakers.json", link);
    const fs::path chained = folder.path() / "links" / "latest.json";
    fs::create_symlink("export.json", chained);

    writeAtomically(chained, "new");
    EXPECT_TRUE(fs::is_symlink(chained));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::read_symlink(link), "../data/speakers.json");
    EXPECT_EQ(testsupport::readFile(target), "new");
    EXPECT_EQ(modeOf(target), mode_t{0600});
    // "data" holding only the target means no temporary remains there; "links" still holding
    // exactly the two links means nothing was written beside them.
    EXPECT_EQ(entryCount(folder.path() / "data"), 1u);
    EXPECT_EQ(entryCount(folder.path() / "links"), 2u);
}

TEST(AtomicFileWrite, aDanglingLinkCreatesItsTargetAndALoopFails) {
    TemporaryDirectory folder;
    const fs::path link = folder.path() / "out.json";
    fs::create_symlink(folder.path() / "made.json", link);
    writeAtomically(link, "[]");
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(testsupport::readFile(folder.path() / "made.json"), "[]");

    fs::create_symlink("b", folder.path() / "a");
    fs::create_symlink("a", folder.path() / "b");
    // a and b point at each other, so resolution never ends and the write throws.
    EXPECT_THROW(writeAtomically(folder.path() / "a", "x"), fs::filesystem_error);
    EXPECT_TRUE(fs::is_symlink(folder.path() / "a"));
    // out.json, made.json, a and b: four entries, so the failed write left no temporary behind.
    EXPECT_EQ(entryCount(folder.path()), 4u);
}

}  // namespace
}  // namespace sonalith
