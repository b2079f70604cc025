#include "Sonalith/Shared/AtomicFileWrite.hpp"

#include "Support/TestFiles.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

namespace sonalith {
namespace {

namespace fs = std::filesystem;
using testsupport::TemporaryDirectory;

mode_t modeOf(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(stat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

// Sets the umask for one test and puts the old one back.
class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : previous_(umask(mask)) {}
    ~ScopedUmask() { umask(previous_); }
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

private:
    mode_t previous_;
};

TEST(AtomicFileWrite, newFileGetsThePlainModeUnderTheUmask) {
    TemporaryDirectory folder;
    for (const mode_t mask : {mode_t{022}, mode_t{077}, mode_t{002}}) {
        ScopedUmask scoped(mask);
        const fs::path path = folder.path() / ("new-" + std::to_string(mask) + ".json");
        writeAtomically(path, "[]");
        EXPECT_EQ(modeOf(path), 0666 & ~mask) << "umask " << std::oct << mask;
        EXPECT_EQ(testsupport::readFile(path), "[]");
    }
}

TEST(AtomicFileWrite, replacedFileKeepsItsModeAndNoTemporaryIsLeft) {
    TemporaryDirectory folder;
    ScopedUmask scoped(022);
    const fs::path path = folder.path() / "kept.json";
    testsupport::writeFile(path, "old");
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    writeAtomically(path, "new");
    EXPECT_EQ(modeOf(path), mode_t{0640});
    EXPECT_EQ(testsupport::readFile(path), "new");
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 1);
}

TEST(AtomicFileWrite, missingFolderFailsAndCreatesNothing) {
    TemporaryDirectory folder;
    EXPECT_THROW(writeAtomically(folder.path() / "absent" / "file.json", "x"), fs::filesystem_error);
    EXPECT_FALSE(fs::exists(folder.path() / "absent"));
}

}  // namespace
}  // namespace sonalith
