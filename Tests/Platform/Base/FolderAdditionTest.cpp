#include "Platform/Base/FolderAddition.hpp"

#include "Platform/Base/AtomicFileWrite.hpp"
#include "Platform/Base/StepHook.hpp"
#include "Support/GuardedCall.hpp"
#include "Support/ScopedFileSizeLimit.hpp"
#include "Support/TestFiles.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <string>

namespace sonalith {
namespace {

namespace fs = std::filesystem;
using testsupport::folderContent;
using testsupport::TemporaryDirectory;
using ::testing::AnyOf;
using ::testing::Eq;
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

void PrintTo(const AdditionCase& c, std::ostream* out) { *out << c.name; }

class FolderAdditionTest : public ::testing::TestWithParam<AdditionCase> {
protected:
    TemporaryDirectory directory;
    Place place = layOut(directory.path());

    // The case's place, laid out afresh under `root`.
    Place layOut(const fs::path& root) const {
        Place laid{root / "parent", root / "parent" / "m"};
        fs::create_directories(laid.parent);
        GetParam().make(laid);
        return laid;
    }
    Tree parentContent() const { return folderContent(place.parent); }
};

TEST_P(FolderAdditionTest, theWholeGroupJoinsWhatIsThereAndNothingIsLeftBeside) {
    addEntriesToFolder(place.folder, "test", {"set", "demo.wav"}, writeGroup);
    EXPECT_EQ(folderContent(place.folder), merged(GetParam().before, kGroup));
    for (const auto& [path, content] : parentContent()) {
        EXPECT_FALSE(path.starts_with(".") || path.find("/.") != std::string::npos) << "a temporary left: " << path;
    }
}

// A group that fails part way, as a full disk fails it, leaves the place as it was, and the
// failure names the file where it was going, not in the hidden holder, which is gone.
TEST_P(FolderAdditionTest, aWriteCutShortLeavesThePlaceAsItWas) {
    const Tree before = parentContent();
    std::string message;
    {
        const testsupport::ScopedFileSizeLimit limit(4096);
        try {
            addEntriesToFolder(place.folder, "test", {"set", "demo.wav"}, [&](const fs::path& staging) {
                writeGroup(staging);
                writeNewFile(staging / "set" / "weights.bin", std::string(5000, 'w'));
            });
        } catch (const fs::filesystem_error& error) {
            message = error.what();
        }
    }
    EXPECT_EQ(message, "filesystem error: cannot write the file: File too large [" +
                           (place.folder / "set" / "weights.bin").string() + "]");
    EXPECT_EQ(parentContent(), before);
}

TEST_P(FolderAdditionTest, aFillThatThrowsLeavesThePlaceAsItWas) {
    const Tree before = parentContent();
    EXPECT_THAT([&] {
        addEntriesToFolder(place.folder, "test", {}, [](const fs::path& staging) {
            writeGroup(staging);
            throw std::runtime_error("the demo cannot be made");
        });
    }, ThrowsMessage<std::runtime_error>(StrEq("the demo cannot be made")));
    EXPECT_EQ(parentContent(), before);
}

// The group written in steps, so that a kill can fall between its files too.
void writeGroupInSteps(const fs::path& staging) {
    fs::create_directory(staging / "set");
    passStep();
    writeNewFile(staging / "set" / "model.bin", "new weights");
    passStep();
    writeNewFile(staging / "demo.wav", "new demo");
}

void addGroupInSteps(const fs::path& folder, const std::string& family = "writer") {
    addEntriesToFolder(folder, family, {"set", "demo.wav"}, writeGroupInSteps);
}

// What an addition reports of a group it finished first, as `additionOutcome` words it.
std::string finishedText(const std::string& family, bool hadAddedSome) {
    return ", finished " + family + "'s demo.wav set" + (hadAddedSome ? " (some added before)" : "");
}

// An addition's end as `outcomeInChild` words it, with the groups it finished first.
std::string additionOutcome(const fs::path& folder, const std::string& family) {
    try {
        addGroupInSteps(folder, family);
        return "returned";
    } catch (const FolderAdditionError& error) {
        std::string outcome = error.what();
        for (const FinishedGroup& group : error.finishedGroups) {
            std::string names;
            for (const std::string& name : group.names) names += " " + name;
            outcome += ", finished " + group.family + "'s" + names + (group.hadAddedSome ? " (some added before)" : "");
        }
        return outcome;
    }
}

void addGroupInStepsReportingItsEnd(const fs::path& folder, const std::string& family) {
    const std::string outcome = additionOutcome(folder, family);
    if (outcome != "returned") throw std::runtime_error(outcome);
}

// The hidden folders under `root` that hold a group written whole: what a killed addition left
// for the next one to finish.
std::set<fs::path> holdersOfWholeGroups(const fs::path& root) {
    std::set<fs::path> holders;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const fs::path holder = entry.path().parent_path();
        if (entry.path().filename() == "finished" && holder.filename().string().starts_with(".")) holders.insert(holder);
    }
    return holders;
}

// However an addition is killed, and then the next one, the one after that ends with the place
// just as one whole addition leaves it: the group beside what was there and nothing else, no
// hidden folder either. The addition that ends is refused for the names the folder then holds
// when they are there, naming the group it finished first, if any: the group a killed addition
// wrote whole, by the family of the addition that wrote it, and whether it had put some of it in.
TEST_P(FolderAdditionTest, whateverStepAnAdditionIsKilledAtTheNextFinishesIt) {
    addGroupInSteps(place.folder);
    const Tree whole = parentContent();
    for (unsigned first = 1;; ++first) {
        for (unsigned second = 1;; ++second) {
            const fs::path root = directory.path() / ("killed-" + std::to_string(first) + "-" + std::to_string(second));
            const Place killed = layOut(root);
            if (testsupport::outcomeKilledAtStep(first, [&] { addGroupInSteps(killed.folder, "writer 1"); }) !=
                testsupport::kKilledOutcome) {
                ASSERT_GT(first, 1u);
                return;
            }
            // Which writer made each holder that is left, known by when it showed up.
            std::map<fs::path, std::string> familyOf;
            const auto expectedEnd = [&](int next) {
                for (const fs::path& holder : holdersOfWholeGroups(killed.parent)) {
                    familyOf.emplace(holder, "writer " + std::to_string(next - 1));
                }
                const std::set<fs::path> holders = holdersOfWholeGroups(killed.parent);
                const bool holdsSome = fs::exists(fs::symlink_status(killed.folder / "demo.wav")) ||
                                       fs::exists(fs::symlink_status(killed.folder / "set"));
                if (holders.empty() && !holdsSome) return std::string("returned");
                std::string refused = killed.folder.string() + " already holds set and demo.wav";
                for (const fs::path& holder : holders) refused += finishedText(familyOf.at(holder), holdsSome);
                return refused;
            };
            std::string expected = expectedEnd(2);
            const std::string next = testsupport::outcomeKilledAtStep(
                second, [&] { addGroupInStepsReportingItsEnd(killed.folder, "writer 2"); });
            if (next == testsupport::kKilledOutcome) {
                expected = expectedEnd(3);
                EXPECT_EQ(additionOutcome(killed.folder, "writer 3"), expected)
                    << "killed at " << first << ", then at " << second;
            } else {
                EXPECT_EQ(next, expected) << "killed at " << first;
            }
            EXPECT_EQ(folderContent(killed.parent), whole) << "killed at " << first << ", then at " << second;
            fs::remove_all(root);
            if (next != testsupport::kKilledOutcome) break;
        }
    }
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
    addEntriesToFolder(directory.path() / "m", "test", {}, writeGroup);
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
        addEntriesToFolder(folder, "test", c.announced, [&](const fs::path& staging) {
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

// Sets a step hook for as long as it lives.
class ScopedStepHook {
public:
    explicit ScopedStepHook(std::function<void()> hook) { setStepHook(std::move(hook)); }
    ~ScopedStepHook() { setStepHook(nullptr); }
    ScopedStepHook(const ScopedStepHook&) = delete;
    ScopedStepHook& operator=(const ScopedStepHook&) = delete;
};

// Another writer makes a name of the group after every check that looks for it, just before the
// rename that would put the group's entry there: the rename itself must refuse, and the entries
// already moved go back.
TEST(FolderAddition, anEntryMadeJustBeforeItsRenameIsNeverReplaced) {
    TemporaryDirectory directory;
    const fs::path folder = directory.path() / "m";
    testsupport::writeFile(folder / "notes.txt", "mine");
    bool isMade = false;
    const ScopedStepHook anotherWriter([&] {
        // The entries move in name order: demo.wav, then set.
        if (isMade || !fs::exists(folder / "demo.wav")) return;
        fs::create_directory(folder / "set");
        isMade = true;
    });
    EXPECT_THAT([&] { addEntriesToFolder(folder, "test", {"set", "demo.wav"}, writeGroup); },
                ThrowsMessage<FolderAdditionError>(StrEq(folder.string() + " already holds set")));
    EXPECT_EQ(folderContent(directory.path()),
              (Tree{{"m", "<folder>"}, {"m/notes.txt", "mine"}, {"m/set", "<folder>"}}));
}

// Another writer makes the folder itself while the group is written: the group joins that
// folder, which stays the one they made.
TEST(FolderAddition, aFolderMadeWhileTheGroupIsWrittenIsAddedToNotReplaced) {
    TemporaryDirectory directory;
    const fs::path folder = directory.path() / "m";
    struct stat theirs {};
    addEntriesToFolder(folder, "test", {"set", "demo.wav"}, [&](const fs::path& staging) {
        writeGroup(staging);
        fs::create_directory(folder);
        ASSERT_EQ(stat(folder.c_str(), &theirs), 0);
    });
    struct stat after {};
    ASSERT_EQ(stat(folder.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, theirs.st_ino) << "their folder was replaced";
    EXPECT_EQ(folderContent(directory.path()), (Tree{{"m", "<folder>"}, {"m/set", "<folder>"},
                                                     {"m/set/model.bin", "new weights"}, {"m/demo.wav", "new demo"}}));
}

// An addition still at work (here: one whose `fill` runs another addition to the same place) is
// left to finish itself: the other never takes its temporary folder for one that was cut short.
TEST(FolderAddition, anAdditionStillAtWorkIsLeftAlone) {
    for (const bool isThere : {false, true}) {
        TemporaryDirectory directory;
        const fs::path folder = directory.path() / "m";
        if (isThere) fs::create_directory(folder);
        addEntriesToFolder(folder, "test", {"set", "demo.wav"}, [&](const fs::path& staging) {
            writeGroup(staging);
            addEntriesToFolder(folder, "test", {"notes.txt"},
                               [](const fs::path& other) { writeNewFile(other / "notes.txt", "theirs"); });
        });
        EXPECT_EQ(folderContent(directory.path()),
                  (Tree{{"m", "<folder>"}, {"m/set", "<folder>"}, {"m/set/model.bin", "new weights"},
                        {"m/demo.wav", "new demo"}, {"m/notes.txt", "theirs"}}))
            << (isThere ? "into a folder" : "into a new folder");
    }
}

// A hidden folder named as an addition's temporary folder, but not marked as one, is someone
// else's: it is left as it is, and the addition goes on.
struct LookalikeCase {
    const char* name;
    std::function<void(const fs::path& lookalike)> make;
};

void PrintTo(const LookalikeCase& c, std::ostream* out) { *out << c.name; }

class FolderAdditionLookalikeTest : public ::testing::TestWithParam<LookalikeCase> {};

TEST_P(FolderAdditionLookalikeTest, isLeftAsItIs) {
    TemporaryDirectory directory;
    const fs::path folder = directory.path() / "m";
    fs::create_directory(folder);
    for (const fs::path& lookalike : {folder / ".m.Ab3dE9", directory.path() / ".m.Ab3dE9"}) GetParam().make(lookalike);
    const Tree before = folderContent(directory.path());
    addEntriesToFolder(folder, "test", {"set", "demo.wav"}, writeGroup);
    Tree expected = before;
    for (const auto& [path, content] : kGroup) expected.emplace("m/" + path, content);
    EXPECT_EQ(folderContent(directory.path()), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Lookalikes, FolderAdditionLookalikeTest,
    ::testing::Values(
        LookalikeCase{"aFolderOfTheirs",
                      [](const fs::path& lookalike) { testsupport::writeFile(lookalike / "notes.txt", "mine"); }},
        LookalikeCase{"aGroupWithoutTheMark",
                      [](const fs::path& lookalike) {
                          testsupport::writeFile(lookalike / "finished" / "demo.wav", "theirs");
                      }},
        LookalikeCase{"theMarkBesideOtherThings",
                      [](const fs::path& lookalike) {
                          testsupport::writeFile(lookalike / "addition-in-progress", "");
                          testsupport::writeFile(lookalike / "finished" / "demo.wav", "theirs");
                          testsupport::writeFile(lookalike / "notes.txt", "mine");
                      }},
        LookalikeCase{"markedForAnotherFolder",
                      [](const fs::path& lookalike) {
                          testsupport::writeFile(lookalike / "addition-in-progress", "other");
                          testsupport::writeFile(lookalike / "finished" / "demo.wav", "theirs");
                      }},
        LookalikeCase{"aFile", [](const fs::path& lookalike) { testsupport::writeFile(lookalike, "mine"); }},
        LookalikeCase{"aLinkToAMarkedFolder",
                      [](const fs::path& lookalike) {
                          const fs::path real = lookalike.parent_path() / "real";
                          testsupport::writeFile(real / "addition-in-progress", "");
                          testsupport::writeFile(real / "finished" / "demo.wav", "theirs");
                          fs::create_symlink(real, lookalike);
                      }}),
    [](const auto& info) { return std::string(info.param.name); });

// A hidden folder laid out as an addition's, whose mark is gigabytes long: it cannot name the
// folder, and is never read whole to find that out (the child may grow by far less).
TEST(FolderAddition, aMarkOfAnotherSizeIsNeverReadWhole) {
    TemporaryDirectory directory;
    const fs::path folder = directory.path() / "m";
    const fs::path lookalike = folder / ".m.Ab3dE9";
    fs::create_directories(lookalike);
    testsupport::writeSparseFile(lookalike / "addition-in-progress", std::uintmax_t{4} << 30);
    EXPECT_EQ(testsupport::outcomeInChild([&] { addEntriesToFolder(folder, "test", {"set", "demo.wav"}, writeGroup); }, 30,
                                          std::uintmax_t{256} << 20),
              "returned");
    EXPECT_TRUE(fs::exists(lookalike / "addition-in-progress"));
}

// The rest of a killed addition that the folder can no longer take, as another writer has since
// made one of its names, refuses the next addition naming it, and both are left as they are.
TEST(FolderAddition, aRestTheFolderCannotTakeIsNamedAndKept) {
    TemporaryDirectory directory;
    const fs::path folder = directory.path() / "m";
    fs::create_directory(folder);
    // The step after which the killed addition has moved demo.wav in, but not set.
    for (unsigned step = 1; !fs::exists(folder / "demo.wav"); ++step) {
        fs::remove_all(folder);
        fs::create_directory(folder);
        ASSERT_EQ(testsupport::outcomeKilledAtStep(step, [&] { addGroupInSteps(folder); }), testsupport::kKilledOutcome);
    }
    ASSERT_FALSE(fs::exists(folder / "set"));
    testsupport::writeFile(folder / "set" / "model.bin", "theirs");
    fs::path leftover;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().filename().string().starts_with(".m.")) leftover = entry.path();
    }
    const Tree before = folderContent(directory.path());
    EXPECT_THAT([&] { addEntriesToFolder(folder, "test", {"notes.txt"}, [](const fs::path&) {}); },
                ThrowsMessage<FolderAdditionError>(StrEq(leftover.string() + " holds the rest of an addition to " +
                                                         folder.string() + " that was cut short, which " +
                                                         folder.string() + " cannot take: it already holds set")));
    EXPECT_EQ(folderContent(directory.path()), before);
}

// Two names that share the part of a name a temporary folder keeps: what an addition to one left
// is never taken for the other's, and is finished by the next addition to its own.
TEST(FolderAddition, aLeftoverIsFinishedOnlyIntoItsOwnFolder) {
    TemporaryDirectory directory;
    const std::string shared(220, 'n');
    const fs::path own = directory.path() / (shared + "-a");
    const fs::path neighbour = directory.path() / (shared + "-b");
    const auto isGroupWrittenWhole = [&] {
        for (const auto& entry : fs::directory_iterator(directory.path())) {
            if (fs::exists(entry.path() / "finished")) return true;
        }
        return false;
    };
    for (unsigned step = 1; !isGroupWrittenWhole(); ++step) {
        fs::remove_all(directory.path());
        fs::create_directory(directory.path());
        ASSERT_EQ(testsupport::outcomeKilledAtStep(step, [&] { addGroupInSteps(own); }), testsupport::kKilledOutcome);
    }
    addEntriesToFolder(neighbour, "test", {"notes.txt"}, [](const fs::path& group) { writeNewFile(group / "notes.txt", "theirs"); });
    EXPECT_EQ(folderContent(neighbour), (Tree{{"notes.txt", "theirs"}}));
    addEntriesToFolder(own, "test", {"notes.txt"}, [](const fs::path& group) { writeNewFile(group / "notes.txt", "mine"); });
    EXPECT_EQ(folderContent(own), merged(kGroup, {{"notes.txt", "mine"}}));
    EXPECT_EQ(folderContent(directory.path()).size(), 7u) << "something is left beside";
}

TEST(FolderAddition, listsEveryNameItRefusesFor) {
    TemporaryDirectory directory;
    const fs::path folder = directory.path() / "m";
    for (const char* name : {"a", "b", "c"}) testsupport::writeFile(folder / name, name);
    EXPECT_THAT([&] { addEntriesToFolder(folder, "test", {"c", "x", "a", "b"}, [](const fs::path&) {}); },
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
        addEntriesToFolder(folder, "test", {}, [&](const fs::path&) { isFillRun = true; });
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
