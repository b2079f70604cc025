#include "Sonalith/Shared/FileText.hpp"

#include "Support/TestFiles.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <ostream>

namespace sonalith {
namespace {

namespace fs = std::filesystem;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

constexpr std::uintmax_t smallLimit = 1024;

// What an outside path may name in place of a readable file, and the reader's refusal.
struct RefusedCase {
    const char* name;
    std::function<void(const fs::path& file)> make;
    std::uintmax_t maxBytes;
    std::string problem;  // what follows "cannot read \"<file>\": "
    FileTextError::Kind kind;
};

void PrintTo(const RefusedCase& refused, std::ostream* os) { *os << refused.name; }

class FileTextRefusalTest : public ::testing::TestWithParam<RefusedCase> {
protected:
    // Each case gets a fresh folder, so the file one case makes never meets another's.
    testsupport::TemporaryDirectory folder_;
};

TEST_P(FileTextRefusalTest, refusesBeforeReadingWithAMessageNamingTheFile) {
    const fs::path file = folder_.path() / "tts.json";
    GetParam().make(file);
    const std::string message = "cannot read \"" + file.string() + "\": " + GetParam().problem;
    // The plain reader must give exactly the expected message.
    EXPECT_THAT([&] { (void)readFileText(file, GetParam().maxBytes); }, ThrowsMessage<FileTextError>(StrEq(message)));
    try {
        (void)readUtf8FileText(file, GetParam().maxBytes);
        // Reached only when no error was thrown.
        ADD_FAILURE() << "read";
    } catch (const std::filesystem::filesystem_error& error) {  // callers may catch the standard type
        EXPECT_EQ(error.path1(), file);
        // A dynamic_cast to a reference throws std::bad_cast when the error is not a
        // FileTextError, which fails the test.
        EXPECT_EQ(dynamic_cast<const FileTextError&>(error).kind, GetParam().kind);
    }
}

// The sparse files report one byte past their limit without those bytes being written. The
// default-limit case is therefore cheap to make, and the reported size alone must cause the
// refusal. A directory gives the system's own text yet has kind notRegular. A link loop and a
// missing file give the system's text with kind unreadable.
INSTANTIATE_TEST_SUITE_P(
    Paths, FileTextRefusalTest,
    ::testing::Values(
        RefusedCase{"linkToDevZero", [](const fs::path& file) { fs::create_symlink("/dev/zero", file); },
                    defaultMaxFileTextBytes, "a character device, not a regular file", FileTextError::Kind::notRegular},
        RefusedCase{"sparseFileJustOverTheLimit",
                    [](const fs::path& file) { testsupport::writeSparseFile(file, smallLimit + 1); }, smallLimit,
                    "larger than the limit of 1024 bytes", FileTextError::Kind::tooLarge},
        RefusedCase{"sparseFileJustOverTheDefaultLimit",
                    [](const fs::path& file) { testsupport::writeSparseFile(file, defaultMaxFileTextBytes + 1); },
                    defaultMaxFileTextBytes, "larger than the limit of 536870912 bytes", FileTextError::Kind::tooLarge},
        RefusedCase{"fifoWithoutWriter", [](const fs::path& file) { testsupport::makeFifo(file); }, smallLimit,
                    "a FIFO, not a regular file", FileTextError::Kind::notRegular},
        RefusedCase{"directory", [](const fs::path& file) { fs::create_directory(file); }, smallLimit,
                    "Is a directory", FileTextError::Kind::notRegular},
        RefusedCase{"linkLoop", [](const fs::path& file) { testsupport::makeLinkLoop(file); }, smallLimit,
                    "Too many levels of symbolic links", FileTextError::Kind::unreadable},
        RefusedCase{"missing", [](const fs::path&) {}, smallLimit, "No such file or directory",
                    FileTextError::Kind::unreadable}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FileTextTest, readsAFileUpToTheLimitWhole) {
    testsupport::TemporaryDirectory folder;
    const std::string text(smallLimit, 'x');
    testsupport::writeFile(folder.path() / "exact.txt", text);
    // A file of exactly smallLimit bytes is returned whole, so the limit is inclusive.
    EXPECT_EQ(readFileText(folder.path() / "exact.txt", smallLimit), text);
    testsupport::writeFile(folder.path() / "empty.txt", "");
    // A limit of 0 still admits an empty file.
    EXPECT_EQ(readFileText(folder.path() / "empty.txt", 0), "");
    // The link target "exact.txt" is relative, so it resolves against the link's own folder.
    fs::create_symlink("exact.txt", folder.path() / "link.txt");
    EXPECT_EQ(readFileText(folder.path() / "link.txt", smallLimit), text) << "a link to a regular file is followed";
}

// Files under /proc report a size of 0: the limit still holds on what is read.
TEST(FileTextTest, theLimitHoldsWhereTheSystemReportsNoSize) {
    EXPECT_THAT(readFileText("/proc/self/status"), ::testing::HasSubstr("Pid:"));
    // The status text holds "Pid:" and more, so it passes 8 bytes as it is read, and the tooLarge
    // message follows.
    EXPECT_THAT([] { (void)readFileText("/proc/self/status", 8); },
                ThrowsMessage<FileTextError>(StrEq("cannot read \"/proc/self/status\": larger than the limit of 8 bytes")));
}

TEST(FileTextTest, utf8TextMustBeWellFormed) {
    testsupport::TemporaryDirectory folder;
    const fs::path file = folder.path() / "text.txt";
    testsupport::writeFile(file, "caf\xc3\xa9");
    EXPECT_EQ(readUtf8FileText(file), "caf\xc3\xa9");
    // Dropping the last byte leaves the text ending partway through a two-byte sequence.
    testsupport::writeFile(file, "caf\xc3");
    EXPECT_THAT([&] { (void)readUtf8FileText(file); },
                ThrowsMessage<FileTextError>(StrEq("cannot read \"" + file.string() + "\": not valid UTF-8 text")));
}

TEST(FileTextTest, theFileNameInTheMessageIsPrintable) {
    testsupport::TemporaryDirectory folder;
    // No file is created, so the read fails as missing. The expected text shows the control byte
    // written as \x1B, while the folder and the rest of the name appear as they are.
    const fs::path file = folder.path() / "red\x1b[31m.json";
    EXPECT_THAT([&] { (void)readFileText(file); },
                ThrowsMessage<FileTextError>(StrEq("cannot read \"" + folder.path().string() +
                                                   "/red\\x1B[31m.json\": No such file or directory")));
}

}  // namespace
}  // namespace sonalith
