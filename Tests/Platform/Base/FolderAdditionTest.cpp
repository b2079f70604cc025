#include "Platform/Base/FolderAddition.hpp"

#include "Platform/Base/AtomicFileWrite.hpp"
#include "Support/ScopedFileSizeLimit.hpp"
#include "Support/TestFiles.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>

namespace sonalith {
namespace {

namespace fs = std::filesystem;
using testsupport::folderContent;
using testsupport::TemporaryDirectory;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

using Tree = std::map<std::string, std::string>;

// The group every case adds: a set's folder and its demo beside it.
void writeGroup(const fs::path& staging) {
    fs::create_directory(staging / "set");
    writeNewFile(staging / "set" / "model.bin", "new weights");
    writeNewFile(staging / "demo.wav", "new demo");
}

const Tree kGroup{{"set", "<folder>"}, {"set/model.bin", "new weights"}, {"demo.wav", "new demo"}};

Tree merged(Tree tree, const Tree& added) {
    tree.insert(added.begin(), added.end());
    return tree;
}

// Where each case adds the group: a folder, made as the case says, under a parent of its own.
struct Place {
    fs::path parent;
    fs::path folder;
};

struct AdditionCase {
    const char* name;
    std::function<void(Place&)> make;  // lays out what is there before
    Tree before;                             // what the folder then holds
};

class FolderAdditionTest : public ::testing::TestWithParam<AdditionCase> {
protected:
    TemporaryDirectory directory;
    Place place{directory.path() / "parent", directory.path() / "parent" / "m"};

    void SetUp() override {
        fs::create_directory(place.parent);
        GetParam().make(place);
    }
    Tree parentContent() const { return folderContent(place.parent); }
};

TEST_P(FolderAdditionTest, theWholeGroupJoinsWhatIsThereAndNothingIsLeftBeside) {
    addEntriesToFolder(place.folder, {"set", "demo.wav"}, writeGroup);
    EXPECT_EQ(folderContent(place.folder), merged(GetParam().before, kGroup));
    for (const auto& [path, content] : parentContent()) {
        EXPECT_FALSE(path.starts_with(".") || path.find("/.") != std::string::npos) << "a temporary left: " << path;
    }
}

// A group that fails part way, as a full disk fails it, leaves the place as it was.
TEST_P(FolderAdditionTest, aWriteCutShortLeavesThePlaceAsItWas) {
    const Tree before = parentContent();
    std::string message;
    fs::path cut;
    {
        const testsupport::ScopedFileSizeLimit limit(4096);
        try {
            addEntriesToFolder(place.folder, {"set", "demo.wav"}, [&](const fs::path& staging) {
                writeGroup(staging);
                cut = staging / "set" / "weights.bin";
                writeNewFile(cut, std::string(5000, 'w'));
            });
        } catch (const fs::filesystem_error& error) {
            message = error.what();
        }
    }
    EXPECT_EQ(message, "filesystem error: cannot write the file: File too large [" + cut.string() + "]");
    EXPECT_EQ(parentContent(), before);
}

TEST_P(FolderAdditionTest, aFillThatThrowsLeavesThePlaceAsItWas) {
    const Tree before = parentContent();
    EXPECT_THAT([&] {
        addEntriesToFolder(place.folder, {}, [](const fs::path& staging) {
            writeGroup(staging);
            throw std::runtime_error("the demo cannot be made");
        });
    }, ThrowsMessage<std::runtime_error>(StrEq("the demo cannot be made")));
    EXPECT_EQ(parentContent(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Places, FolderAdditionTest,
    ::testing::Values(
        AdditionCase{"nothingThereYet", [](Place&) {}, {}},
        AdditionCase{"anEmptyFolder", [](Place& place) { fs::create_directory(place.folder); }, {}},
        AdditionCase{"aFolderHoldingOtherEntries",
                     [](Place& place) {
                         testsupport::writeFile(place.folder / "other" / "model.bin", "other weights");
                         testsupport::writeFile(place.folder / "notes.txt", "mine");
                     },
                     {{"other", "<folder>"}, {"other/model.bin", "other weights"}, {"notes.txt", "mine"}}},
        AdditionCase{"aLinkToAFolderElsewhere",
                     [](Place& place) {
                         testsupport::writeFile(place.parent / "real" / "notes.txt", "mine");
                         fs::create_symlink("real", place.folder);
                     },
                     {{"notes.txt", "mine"}}},
        AdditionCase{"aPathEndingInASeparator",
                     [](Place& place) { place.folder += "/"; }, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// A folder made anew has the mode a plain mkdir gives, not a temporary folder's.
TEST(FolderAddition, aNewFolderGetsThePlainModeUnderTheUmask) {
    TemporaryDirectory directory;
    const mode_t previous = umask(022);
    addEntriesToFolder(directory.path() / "m", {}, writeGroup);
    umask(previous);
    struct stat status {};
    ASSERT_EQ(stat((directory.path() / "m").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0755u);
}

// What a folder that holds names of the group is left as, byte for byte, however the clash shows.
struct ClashCase {
    const char* name;
    std::vector<std::string> announced;
    bool isFillRun;                                  // the clash is seen only once the group is written
    std::function<void(const fs::path&)> duringFill;  // another writer, while the group is written
    std::string message;
};

class FolderAdditionClashTest : public ::testing::TestWithParam<ClashCase> {};

TEST_P(FolderAdditionClashTest, refusesNamingWhatIsThereAndLeavesEveryByte) {
    const ClashCase& c = GetParam();
    TemporaryDirectory directory;
    const fs::path folder = directory.path() / "m";
    testsupport::writeFile(folder / "set" / "model.bin", "real weights");
    testsupport::writeFile(folder / "notes.txt", "mine");
    const Tree before = folderContent(directory.path());
    bool isFillRun = false;
    EXPECT_THAT([&] {
        addEntriesToFolder(folder, c.announced, [&](const fs::path& staging) {
            isFillRun = true;
            writeGroup(staging);
            if (c.duringFill) c.duringFill(folder);
        });
    }, ThrowsMessage<FolderAdditionError>(StrEq(folder.string() + c.message)));
    EXPECT_EQ(isFillRun, c.isFillRun);
    Tree after = before;
    if (c.duringFill) after.emplace("m/demo.wav", "theirs");
    EXPECT_EQ(folderContent(directory.path()), after);
}

INSTANTIATE_TEST_SUITE_P(
    Clashes, FolderAdditionClashTest,
    ::testing::Values(
        ClashCase{"announced", {"set", "demo.wav"}, false, nullptr, " already holds set"},
        ClashCase{"seenOnceWritten", {}, true, nullptr, " already holds set"},
        ClashCase{"madeByAnotherWriterMeanwhile", {"demo.wav"}, true,
                  [](const fs::path& folder) { testsupport::writeFile(folder / "demo.wav", "theirs"); },
                  " already holds demo.wav and set"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FolderAddition, listsEveryNameItRefusesFor) {
    TemporaryDirectory directory;
    const fs::path folder = directory.path() / "m";
    for (const char* name : {"a", "b", "c"}) testsupport::writeFile(folder / name, name);
    EXPECT_THAT([&] { addEntriesToFolder(folder, {"c", "x", "a", "b"}, [](const fs::path&) {}); },
                ThrowsMessage<FolderAdditionError>(StrEq(folder.string() + " already holds c, a and b")));
}

struct RefusedPlaceCase {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::function<std::string(const fs::path&)> message;
};

class FolderAdditionRefusedPlaceTest : public ::testing::TestWithParam<RefusedPlaceCase> {};

TEST_P(FolderAdditionRefusedPlaceTest, refusesBeforeWritingAndLeavesItAsItWas) {
    TemporaryDirectory directory;
    const fs::path folder = directory.path() / "m";
    GetParam().make(folder);
    const Tree before = folderContent(directory.path());
    bool isFillRun = false;
    try {
        addEntriesToFolder(folder, {}, [&](const fs::path&) { isFillRun = true; });
        ADD_FAILURE() << "no refusal";
    } catch (const std::exception& error) {
        EXPECT_EQ(error.what(), GetParam().message(folder));
    }
    EXPECT_FALSE(isFillRun);
    EXPECT_EQ(folderContent(directory.path()), before);
}

INSTANTIATE_TEST_SUITE_P(
    Places, FolderAdditionRefusedPlaceTest,
    ::testing::Values(
        RefusedPlaceCase{"aDanglingLink", [](const fs::path& folder) { fs::create_symlink("gone/m", folder); },
                         [](const fs::path& folder) {
                             return folder.string() + " is a symbolic link to gone/m, which does not exist";
                         }},
        RefusedPlaceCase{"aFile", [](const fs::path& folder) { testsupport::writeFile(folder, "a file"); },
                         [](const fs::path& folder) {
                             return "filesystem error: cannot add to the folder: it is a file: Not a directory [" +
                                    folder.string() + "]";
                         }},
        RefusedPlaceCase{"aLinkLoop", testsupport::makeLinkLoop,
                         [](const fs::path& folder) {
                             return folder.string() + " is a symbolic link to m, in a chain of symbolic links that loops";
                         }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sonalith
