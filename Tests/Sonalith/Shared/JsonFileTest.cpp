/*
 * Checks readJsonFile and readOrderedJsonFile, which read a file under a byte limit and parse it
 * as JSON under a nesting limit. Malformed text throws JsonFileError, whose message names the file
 * and gives the parser's detail. Problems reading the file itself surface as FileTextError from
 * the file reader. The ordered reader keeps keys in the file's order.
 */
#include "Sonalith/Shared/JsonFile.hpp"

#include "Sonalith/Shared/FileText.hpp"
#include "Support/TestFiles.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <ostream>

namespace sonalith {
namespace {

namespace fs = std::filesystem;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

struct MalformedCase {
    const char* name;
    std::string text;
    std::string detail;
};

void PrintTo(const MalformedCase& malformed, std::ostream* os) { *os << malformed.name; }

class JsonFileMalformedTest : public ::testing::TestWithParam<MalformedCase> {
protected:
    testsupport::TemporaryDirectory folder_;
};

TEST_P(JsonFileMalformedTest, namesTheFileAndKeepsTheMessagePrintable) {
    const fs::path file = folder_.path() / "vocab.json";
    testsupport::writeFile(file, GetParam().text);
    const std::string message = "cannot read JSON file \"" + file.string() + "\": " + GetParam().detail;
    // Both readers get the same depth limit of 3 and must give the same message in each case.
    EXPECT_THAT([&] { (void)readJsonFile(file, {.maxDepth = 3}); }, ThrowsMessage<JsonFileError>(StrEq(message)));
    EXPECT_THAT([&] { (void)readOrderedJsonFile(file, {.maxDepth = 3}); }, ThrowsMessage<JsonFileError>(StrEq(message)));
}

// With maxDepth 3, "[[[[1]]]]" is one level too deep, and 1e400 is past a double's range. The
// details drop the JSON library's exception prefix and show non-printing bytes as \x escapes.
INSTANTIATE_TEST_SUITE_P(
    Documents, JsonFileMalformedTest,
    ::testing::Values(
        MalformedCase{"numberOutOfRange", R"({"a": 1e400})", "number overflow parsing '1e400'"},
        MalformedCase{"invalidUtf8", "{\"a\xff\": 1}",
                      "parse error at line 1, column 4: syntax error while parsing object key - invalid string: "
                      "ill-formed UTF-8 byte; last read: '\"a\\xFF'; expected string literal"},
        MalformedCase{"terminalControlInAnUnendedString", "{\"a\": \"\xc2\x9b" "2J",
                      "parse error at line 1, column 12: syntax error while parsing value - invalid string: missing "
                      "closing quote; last read: '\"\\xC2\\x9B2J'"},
        MalformedCase{"nestedTooDeep", "[[[[1]]]]", "parse error: nested deeper than 3 levels"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(JsonFileTest, readsADocumentInTheFilesOrder) {
    testsupport::TemporaryDirectory folder;
    testsupport::writeFile(folder.path() / "a.json", R"({"b": 1, "a": [true, null]})");
    // The expected value has its keys in the other order, and the two still compare equal.
    EXPECT_EQ(readJsonFile(folder.path() / "a.json"), nlohmann::json::parse(R"({"a": [true, null], "b": 1})"));
    // The dump keeps "b" before "a", as written in the file.
    EXPECT_EQ(readOrderedJsonFile(folder.path() / "a.json").dump(), R"({"b":1,"a":[true,null]})");
}

// The byte limit applies before the file is read: a 1 GB file of nothing is refused at once.
TEST(JsonFileTest, aFileOverTheByteLimitIsNotRead) {
    testsupport::TemporaryDirectory folder;
    const fs::path file = folder.path() / "tts.json";
    // 1 << 30 bytes is past the default limit, which the message gives as 536870912. The error is
    // FileTextError, not JsonFileError.
    testsupport::writeSparseFile(file, std::uintmax_t{1} << 30);
    EXPECT_THAT([&] { (void)readJsonFile(file); },
                ThrowsMessage<FileTextError>(
                    StrEq("cannot read \"" + file.string() + "\": larger than the limit of 536870912 bytes")));
    testsupport::writeFile(file, "[1, 2]");
    // "[1, 2]" is 6 bytes, one past a maxBytes of 5.
    EXPECT_THAT([&] { (void)readJsonFile(file, {.maxBytes = 5}); },
                ThrowsMessage<FileTextError>(StrEq("cannot read \"" + file.string() + "\": larger than the limit of 5 bytes")));
}

TEST(JsonFileTest, aPathThatIsNoFileFailsAsTheFileReaderDoes) {
    testsupport::TemporaryDirectory folder;
    const fs::path file = folder.path() / "voice.json";
    // The link points at a character device, which is refused as not a regular file before any
    // parsing.
    fs::create_symlink("/dev/zero", file);
    EXPECT_THAT([&] { (void)readJsonFile(file); },
                ThrowsMessage<FileTextError>(
                    StrEq("cannot read \"" + file.string() + "\": a character device, not a regular file")));
}

}  // namespace
}  // namespace sonalith
