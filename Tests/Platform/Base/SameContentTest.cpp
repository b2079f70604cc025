// Whether an entry a folder holds is the very one an addition wrote: what counts as the same,
// and that proving it never follows a link, never opens what is not a regular file and never
// loads a file whole.
#include "Platform/Base/SameContent.hpp"

#include "Support/GuardedCall.hpp"
#include "Support/OpenWatch.hpp"
#include "Support/TestFiles.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

namespace sonalith {
namespace {

namespace fs = std::filesystem;
using testsupport::writeFile;

// Lays out `entry` (its folder exists).
using EntryMaker = std::function<void(const fs::path& entry)>;

EntryMaker fileOf(std::string content) {
    return [content](const fs::path& entry) { writeFile(entry, content); };
}

EntryMaker linkTo(std::string target) {
    return [target](const fs::path& entry) { fs::create_symlink(target, entry); };
}

EntryMaker folderOf(std::vector<std::pair<std::string, std::string>> files) {
    return [files](const fs::path& entry) {
        fs::create_directory(entry);
        for (const auto& [path, content] : files) writeFile(entry / path, content);
    };
}

// A file over several blocks of the comparison, ending in `lastByte`.
EntryMaker longFileEndingIn(char lastByte) {
    return [lastByte](const fs::path& entry) { writeFile(entry, std::string(200 * 1024, 'a') + lastByte); };
}

struct SameContentCase {
    const char* name;
    EntryMaker held;
    EntryMaker written;
    bool isSame;
};

void PrintTo(const SameContentCase& c, std::ostream* out) { *out << c.name; }

class SameContentTest : public ::testing::TestWithParam<SameContentCase> {};

TEST_P(SameContentTest, isTheSameOnlyWhenEveryByteNameAndTargetIs) {
    const SameContentCase& c = GetParam();
    testsupport::TemporaryDirectory directory;
    fs::create_directories(directory.path() / "folder");
    fs::create_directories(directory.path() / "holder");
    const fs::path held = directory.path() / "folder" / "entry";
    const fs::path written = directory.path() / "holder" / "entry";
    writeFile(directory.path() / "folder" / "real.txt", "same");
    writeFile(directory.path() / "holder" / "real.txt", "same");
    if (c.held) c.held(held);
    c.written(written);
    EXPECT_EQ(hasSameContent(held, written), c.isSame);
    EXPECT_EQ(hasSameContent(written, held), c.isSame) << "one way only";
}

INSTANTIATE_TEST_SUITE_P(
    Entries, SameContentTest,
    ::testing::Values(
        SameContentCase{"sameBytes", fileOf("weights"), fileOf("weights"), true},
        SameContentCase{"twoEmptyFiles", fileOf(""), fileOf(""), true},
        SameContentCase{"otherBytesOfTheSameSize", fileOf("weights"), fileOf("weighTs"), false},
        SameContentCase{"aLongerFile", fileOf("weights"), fileOf("weights!"), false},
        SameContentCase{"sameBytesOverSeveralBlocks", longFileEndingIn('a'), longFileEndingIn('a'), true},
        SameContentCase{"otherBytesInTheLastBlock", longFileEndingIn('b'), longFileEndingIn('a'), false},
        SameContentCase{"aFileAndAFolder", fileOf(""), folderOf({}), false},
        SameContentCase{"sameFoldersAllTheWayDown",
                        folderOf({{"model.bin", "w"}, {"sub/deeper/vocab.json", "[]"}}),
                        folderOf({{"model.bin", "w"}, {"sub/deeper/vocab.json", "[]"}}), true},
        SameContentCase{"aFolderMissingAName", folderOf({{"model.bin", "w"}}),
                        folderOf({{"model.bin", "w"}, {"vocab.json", "[]"}}), false},
        SameContentCase{"aFolderWithAnotherName", folderOf({{"model.bin", "w"}}), folderOf({{"model.bim", "w"}}), false},
        SameContentCase{"otherBytesDeepDown", folderOf({{"sub/deeper/vocab.json", "[1]"}}),
                        folderOf({{"sub/deeper/vocab.json", "[2]"}}), false},
        SameContentCase{"linksOfTheSameTarget", linkTo("real.txt"), linkTo("real.txt"), true},
        SameContentCase{"linksOfAnotherTarget", linkTo("real.txt"), linkTo("./real.txt"), false},
        SameContentCase{"aLinkAndTheContentItLeadsTo", linkTo("real.txt"), fileOf("same"), false},
        SameContentCase{"aLinkToAFolderAndThatFolder", linkTo("."), folderOf({{"real.txt", "same"}}), false},
        SameContentCase{"nothingThere", nullptr, fileOf(""), false}),
    [](const auto& info) { return std::string(info.param.name); });

// A FIFO or a device is only looked at, never opened (opening a FIFO with no writer waits for
// ever), and is never the same as anything, not even another of its kind.
TEST(SameContent, aFifoIsNeverOpenedNorTheSame) {
    testsupport::TemporaryDirectory directory;
    const fs::path held = directory.path() / "held";
    const fs::path written = directory.path() / "written";
    testsupport::makeFifo(held);
    testsupport::makeFifo(written);
    testsupport::OpenWatch heldWatch(held);
    testsupport::OpenWatch writtenWatch(written);
    EXPECT_EQ(testsupport::outcomeInChild([&] {
                  if (hasSameContent(held, written)) throw std::runtime_error("taken for the same");
              }),
              "returned");
    EXPECT_FALSE(heldWatch.wasOpened());
    EXPECT_FALSE(writtenWatch.wasOpened());
}

// Files far larger than the memory the comparison may take are compared a block at a time.
TEST(SameContent, largeFilesAreComparedWithoutLoadingThem) {
    testsupport::TemporaryDirectory directory;
    const fs::path held = directory.path() / "held";
    const fs::path written = directory.path() / "written";
    testsupport::writeSparseFile(held, std::uintmax_t{1} << 30);
    testsupport::writeSparseFile(written, std::uintmax_t{1} << 30);
    EXPECT_EQ(testsupport::outcomeInChild(
                  [&] {
                      if (!hasSameContent(held, written)) throw std::runtime_error("taken for different");
                  },
                  60, std::uintmax_t{256} << 20),
              "returned");
}

}  // namespace
}  // namespace sonalith
