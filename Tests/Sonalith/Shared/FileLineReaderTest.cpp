#include "Sonalith/Shared/FileLineReader.hpp"

#include "Support/TestFiles.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <vector>

namespace sonalith {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

// The file limit stays at defaultMaxFileTextBytes, so only maxLineBytes can cause a refusal. A
// thrown error ends the loop and reaches the caller.
std::vector<std::string> linesOf(const fs::path& file, size_t maxLineBytes) {
    FileLineReader reader(file, defaultMaxFileTextBytes, maxLineBytes);
    std::vector<std::string> lines;
    while (std::optional<std::string> line = reader.readLine()) lines.push_back(*line);
    return lines;
}

TEST(FileLineReaderTest, givesEachLineAsItsBytesAndALastLineWithoutAFeed) {
    testsupport::TemporaryDirectory folder;
    const fs::path file = folder.path() / "lines.txt";
    testsupport::writeFile(file, "one\r\n\n\tthree \xff\nlast");
    // The carriage return stays on "one\r" and the empty line between two feeds comes back as "".
    // The bytes are not checked as text, and "last" is returned though no feed follows it.
    EXPECT_THAT(linesOf(file, 100), ElementsAre("one\r", "", "\tthree \xff", "last"));
    testsupport::writeFile(file, "");
    // An empty file yields no lines at all, not one empty line.
    EXPECT_THAT(linesOf(file, 100), ElementsAre());
}

// A line is held whole, so its bound holds wherever the read pieces end: before its line feed,
// on it, or past it.
struct LineBoundCase {
    const char* name;
    size_t lineBytes;
    size_t maxLineBytes;
};

void PrintTo(const LineBoundCase& c, std::ostream* out) { *out << c.name; }

class FileLineReaderBoundTest : public ::testing::TestWithParam<LineBoundCase> {};

TEST_P(FileLineReaderBoundTest, readsALineAtTheBoundAndRefusesOnePastIt) {
    testsupport::TemporaryDirectory folder;
    const fs::path file = folder.path() / "lines.txt";
    const std::string line(GetParam().lineBytes, 'w');
    testsupport::writeFile(file, "first\n" + line + "\nlast\n");
    // The limit is inclusive: a line of exactly maxLineBytes is returned, and one more byte is
    // refused.
    if (GetParam().lineBytes <= GetParam().maxLineBytes) {
        EXPECT_THAT(linesOf(file, GetParam().maxLineBytes), ElementsAre("first", line, "last"));
        return;
    }
    EXPECT_THAT([&] { linesOf(file, GetParam().maxLineBytes); },
                ThrowsMessage<FileTextError>(StrEq("cannot read \"" + file.string() + "\": line 2 is longer than the limit of " +
                                                   std::to_string(GetParam().maxLineBytes) + " bytes")));
}

constexpr size_t kPiece = FileLineReader::chunkBytes;

INSTANTIATE_TEST_SUITE_P(
    Bounds, FileLineReaderBoundTest,
    ::testing::Values(LineBoundCase{"atTheBoundWithinOnePiece", 1000, 1000},
                      LineBoundCase{"pastTheBoundWithinOnePiece", 1001, 1000},
                      LineBoundCase{"atTheBoundWhoseFeedEndsThePiece", kPiece - 7, kPiece - 7},
                      LineBoundCase{"pastTheBoundWhoseFeedEndsThePiece", kPiece - 7, kPiece - 8},
                      LineBoundCase{"atTheBoundWhoseFeedIsInTheNextPiece", kPiece, kPiece},
                      LineBoundCase{"pastTheBoundWhoseFeedIsInTheNextPiece", kPiece, kPiece - 1},
                      LineBoundCase{"atTheBoundOverThreePieces", 3 * kPiece, 3 * kPiece},
                      LineBoundCase{"pastTheBoundOverThreePieces", 3 * kPiece, 2 * kPiece}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sonalith
