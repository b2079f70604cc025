#include "Platform/Base/FolderAddition.hpp"

#include "Platform/Base/AtomicFileWrite.hpp"
#include "Platform/Base/StepHook.hpp"
#include "Support/GuardedCall.hpp"
#include "Support/ScopedFileSizeLimit.hpp"
#include "Support/TestFiles.hpp"
#include "Support/UnprivilegedUser.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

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

// A fill that throws leaves the place as it was, also when it had made part of the group
// read-only (a set protected with chmod a-w), for the desktop user it runs as.
TEST_P(FolderAdditionTest, aFillThatThrowsLeavesThePlaceAsItWas) {
    const Tree before = parentContent();
    testsupport::handToUnprivilegedUser(directory.path());
    EXPECT_EQ(testsupport::outcomeAsUnprivilegedUser([&] {
                  addEntriesToFolder(place.folder, "test", {}, [](const fs::path& staging) {
                      writeGroup(staging);
                      fs::permissions(staging / "set", fs::perms(0555));
                      throw std::runtime_error("the demo cannot be made");
                  });
              }),
              "the demo cannot be made");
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

// Kills `add` at the first step after which `isCut` holds, each try on the place `layOut` makes
// afresh.
void killOnceCut(const std::function<void()>& layOut, const std::function<void()>& add,
                 const std::function<bool()>& isCut) {
    for (unsigned step = 1;; ++step) {
        layOut();
        ASSERT_EQ(testsupport::outcomeKilledAtStep(step, add), testsupport::kKilledOutcome);
        if (isCut()) return;
    }
}

// Kills an addition to `folder` (family "killed") once it has written its group whole, each try
// in `place` made afresh, and gives the holder it left there.
fs::path killOnceWrittenWhole(const fs::path& place, const fs::path& folder) {
    killOnceCut(
        [&] {
            fs::remove_all(place);
            fs::create_directory(place);
        },
        [&] { addGroupInSteps(folder, "killed"); }, [&] { return !holdersOfWholeGroups(place).empty(); });
    const std::set<fs::path> holders = holdersOfWholeGroups(place);
    return holders.empty() ? fs::path() : *holders.begin();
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
        LookalikeCase{"anEmptyFolder", [](const fs::path& lookalike) { fs::create_directory(lookalike); }},
        LookalikeCase{"aPendingOneHoldingMoreThanAMark",
                      [](const fs::path& lookalike) {
                          const fs::path pending = lookalike.string() + ".pending";
                          testsupport::writeFile(pending / "addition-in-progress", "");
                          testsupport::writeFile(pending / "notes.txt", "mine");
                      }},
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
    // Killed once it has moved demo.wav in, but not set.
    killOnceCut(
        [&] {
            fs::remove_all(folder);
            fs::create_directory(folder);
        },
        [&] { addGroupInSteps(folder); }, [&] { return fs::exists(folder / "demo.wav"); });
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
    killOnceWrittenWhole(directory.path(), own);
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


void writeNotes(const fs::path& group) { writeNewFile(group / "notes.txt", "next"); }

// A write into a folder and one into a new folder of the same name inside it keep their holders
// in one place, under one name: what a killed one left is finished only into its own folder.
struct NestedCase {
    const char* name;
    fs::path existing;    // the folder that is there before, under the case's root
    fs::path killedInto;  // where the killed write went
    fs::path nextInto;    // where the next write goes
    bool isCutOnceMovedIn;  // the kill falls once demo.wav is in, else once the group is whole
};

void PrintTo(const NestedCase& c, std::ostream* out) { *out << c.name; }

class FolderAdditionNestedTest : public ::testing::TestWithParam<NestedCase> {};

TEST_P(FolderAdditionNestedTest, aLeftoverIsFinishedOnlyIntoTheFolderItWasFor) {
    const NestedCase& c = GetParam();
    TemporaryDirectory directory;
    const fs::path root = directory.path() / "root";
    const fs::path killed = root / c.killedInto;
    const fs::path next = root / c.nextInto;
    killOnceCut(
        [&] {
            fs::remove_all(root);
            fs::create_directories(root / c.existing);
        },
        [&] { addGroupInSteps(killed, "killed"); },
        [&] { return c.isCutOnceMovedIn ? fs::exists(killed / "demo.wav") : !holdersOfWholeGroups(root).empty(); });
    addEntriesToFolder(next, "next", {"notes.txt"}, writeNotes);
    EXPECT_FALSE(fs::exists(next / "set")) << "the rest went into " << next;
    EXPECT_EQ(fs::exists(next / "demo.wav"), c.isCutOnceMovedIn && next == killed);
    EXPECT_EQ(additionOutcome(killed, "again"), killed.string() + " already holds set and demo.wav" +
                                                    finishedText("killed", c.isCutOnceMovedIn));
    const Tree inKilled = folderContent(killed);
    for (const auto& [path, content] : kGroup) {
        EXPECT_EQ(inKilled.contains(path) ? inKilled.at(path) : "<none>", content) << path;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Places, FolderAdditionNestedTest,
    ::testing::Values(NestedCase{"intoTheFolderThenOneInsideIt", "x/m", "x/m", "x/m/m", true},
                      NestedCase{"intoOneInsideTheFolderThenTheFolder", "m", "m/m", "m", false}),
    [](const auto& info) { return std::string(info.param.name); });

// A leftover of the shape of a killed addition's holder that does not prove to be one of this
// user's is left as it is, and the addition goes on: another user's in a shared folder, one whose
// group record is not a file of this user's of a plausible size (looking at it never waits on a
// FIFO nor reads without end).
struct UnprovenCase {
    const char* name;
    bool needsRoot;
    std::function<void(const fs::path& holder)> spoil;
};

void PrintTo(const UnprovenCase& c, std::ostream* out) { *out << c.name; }

class FolderAdditionUnprovenLeftoverTest : public ::testing::TestWithParam<UnprovenCase> {};

TEST_P(FolderAdditionUnprovenLeftoverTest, isLeftAsItIsAndTheAdditionGoesOn) {
    if (GetParam().needsRoot && !testsupport::isRoot()) GTEST_SKIP() << "needs files of another user, which only root can make";
    TemporaryDirectory directory;
    const fs::path shared = directory.path() / "shared";
    const fs::path folder = shared / "m";
    const fs::path holder = killOnceWrittenWhole(shared, folder);
    testsupport::handToUnprivilegedUser(directory.path());
    fs::remove(holder / "group");
    GetParam().spoil(holder);
    EXPECT_EQ(testsupport::outcomeAsUnprivilegedUser([&] { addEntriesToFolder(folder, "next", {"notes.txt"}, writeNotes); }, 30),
              "returned");
    EXPECT_EQ(folderContent(folder), (Tree{{"notes.txt", "next"}}));
    EXPECT_EQ(folderContent(holder / "finished"), (Tree{{"set", "<folder>"}, {"set/model.bin", "new weights"},
                                                        {"demo.wav", "new demo"}}));
}

// Gives `path` and all below it to root, open to every user, as another user leaves a folder.
void giveToAnotherUser(const fs::path& path, fs::perms mode) {
    ASSERT_EQ(::lchown(path.c_str(), 0, 0), 0);
    fs::permissions(path, mode);
    if (!fs::is_directory(fs::symlink_status(path))) return;
    for (const auto& entry : fs::recursive_directory_iterator(path)) {
        ASSERT_EQ(::lchown(entry.path().c_str(), 0, 0), 0);
        fs::permissions(entry.path(), fs::perms::all);
    }
}

// The group record as the killed addition wrote it.
void recordGroup(const fs::path& holder) {
    writeNewFile(holder / "group", std::string("demo.wav") + '\0' + "set" + '\0');
}

INSTANTIATE_TEST_SUITE_P(
    Leftovers, FolderAdditionUnprovenLeftoverTest,
    ::testing::Values(
        UnprovenCase{"anotherUsersInASharedFolder", true,
                     [](const fs::path& holder) {
                         recordGroup(holder);
                         giveToAnotherUser(holder, fs::perms::all);
                         giveToAnotherUser(holder.parent_path() / "", fs::perms::all | fs::perms::sticky_bit);
                     }},
        UnprovenCase{"aGroupRecordOfAnotherUser", true,
                     [](const fs::path& holder) {
                         recordGroup(holder);
                         giveToAnotherUser(holder / "group", fs::perms(0644));
                     }},
        UnprovenCase{"aGroupRecordThatIsAFifo", false,
                     [](const fs::path& holder) {
                         testsupport::makeFifo(holder / "group");
                         testsupport::handToUnprivilegedUser(holder / "group");
                     }},
        UnprovenCase{"aGroupRecordLinkedToEndlessZeros", false,
                     [](const fs::path& holder) {
                         fs::create_symlink("/dev/zero", holder / "group");
                         testsupport::handToUnprivilegedUser(holder / "group");
                     }},
        UnprovenCase{"aGroupRecordOfGigabytes", false,
                     [](const fs::path& holder) {
                         testsupport::writeSparseFile(holder / "group", std::uintmax_t{4} << 30);
                         testsupport::handToUnprivilegedUser(holder / "group");
                     }}),
    [](const auto& info) { return std::string(info.param.name); });

// Once the folder leads to another file system (here a link to a folder there), what a killed
// addition left beside it can no longer be moved in: it is left aside as it is, and every
// addition goes on, also one of names the rest holds too.
TEST(FolderAddition, aRestThatCannotBeMovedInAnyMoreIsLeftAside) {
    TemporaryDirectory directory;
    const fs::path elsewhere = fs::path("/dev/shm") / ("sonalith-addition-" + std::to_string(::getpid()));
    struct stat here {}, there {};
    if (::stat("/dev/shm", &there) != 0 || ::stat(directory.path().c_str(), &here) != 0 || here.st_dev == there.st_dev) {
        GTEST_SKIP() << "needs /dev/shm on another file system than the test folder";
    }
    fs::remove_all(elsewhere);
    fs::create_directory(elsewhere);
    const fs::path parent = directory.path() / "parent";
    const fs::path folder = parent / "m";
    killOnceWrittenWhole(parent, folder);
    fs::create_symlink(elsewhere, folder);
    const Tree before = folderContent(parent);
    const std::string added = testsupport::outcomeInChild([&] {
        addEntriesToFolder(folder, "next", {"notes.txt"}, writeNotes);
        addEntriesToFolder(folder, "next", {"set", "demo.wav"}, writeGroup);
    });
    const Tree addedThere = folderContent(elsewhere);
    fs::remove_all(elsewhere);
    EXPECT_EQ(added, "returned");
    EXPECT_EQ(addedThere, merged(kGroup, {{"notes.txt", "next"}}));
    EXPECT_EQ(folderContent(parent), before);
}

// A holder that cannot be made names the folder that cannot be written: the parent of a folder
// not there yet, or the folder.
struct UnwritablePlaceCase {
    const char* name;
    fs::path readOnly;  // under the case's root
    fs::path folder;
};

void PrintTo(const UnwritablePlaceCase& c, std::ostream* out) { *out << c.name; }

class FolderAdditionUnwritableTest : public ::testing::TestWithParam<UnwritablePlaceCase> {};

TEST_P(FolderAdditionUnwritableTest, namesTheFolderThatCannotBeWritten) {
    TemporaryDirectory directory;
    const fs::path root = directory.path() / "root";
    fs::create_directories(root / "parent" / "m");
    testsupport::handToUnprivilegedUser(root);
    fs::permissions(root / GetParam().readOnly, fs::perms(0555));
    EXPECT_EQ(testsupport::outcomeAsUnprivilegedUser(
                  [&] { addEntriesToFolder(root / GetParam().folder, "test", {"set", "demo.wav"}, writeGroup); }),
              "filesystem error: cannot create a temporary folder: Permission denied [" +
                  (root / GetParam().readOnly).string() + "]");
    fs::permissions(root / GetParam().readOnly, fs::perms(0755));
}

INSTANTIATE_TEST_SUITE_P(Places, FolderAdditionUnwritableTest,
                         ::testing::Values(UnwritablePlaceCase{"theParentOfANewFolder", "parent", "parent/m2"},
                                           UnwritablePlaceCase{"theFolder", "parent/m", "parent/m"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Stopped by a signal, an addition ends by that signal and leaves the folder with nothing of the
// group or all of it, and nothing beside. The signal comes while the group is written, or at one
// step of it, for every step: while entries are moved in, it waits until all are in.
struct SignalCase {
    const char* name;
    int signal;
    bool isAtEveryStep;  // else while the group is written
    bool isIgnored;      // by the process, which then goes on
};

void PrintTo(const SignalCase& c, std::ostream* out) { *out << c.name; }

class FolderAdditionSignalTest : public ::testing::TestWithParam<SignalCase> {};

// An addition of the group to `folder` in a child that gets `signal` at the `step`th step (0:
// from `fill`), as `outcomeInChild` words its end.
std::string outcomeSignalledAt(const fs::path& folder, const SignalCase& c, unsigned step) {
    return testsupport::outcomeInChild([&] {
        if (c.isIgnored) std::signal(c.signal, SIG_IGN);
        unsigned passed = 0;
        setStepHook([&] {
            if (++passed == step) std::raise(c.signal);
        });
        addEntriesToFolder(folder, "test", {"set", "demo.wav"}, [&](const fs::path& staging) {
            writeGroupInSteps(staging);
            if (step == 0) std::raise(c.signal);
        });
    });
}

TEST_P(FolderAdditionSignalTest, endsByItWithTheGroupWholeOrNotThereAndNothingBeside) {
    const SignalCase& c = GetParam();
    const std::string signalled = std::string("ended by signal ") + strsignal(c.signal);
    for (const bool isThere : {false, true}) {
        for (unsigned step = c.isAtEveryStep ? 1 : 0;; ++step) {
            TemporaryDirectory directory;
            const fs::path folder = directory.path() / "m";
            if (isThere) testsupport::writeFile(folder / "notes.txt", "mine");
            const Tree before = folderContent(directory.path());
            const std::string outcome = outcomeSignalledAt(folder, c, step);
            const Tree after = folderContent(directory.path());
            const std::string at = std::string(isThere ? "into a folder" : "into a new folder") + ", at step " +
                                   std::to_string(step);
            Tree whole;
            for (const auto& [path, content] : merged(kGroup, isThere ? Tree{{"notes.txt", "mine"}} : Tree{})) {
                whole.emplace("m/" + path, content);
            }
            whole.emplace("m", "<folder>");
            EXPECT_THAT(after, ::testing::AnyOf(before, whole)) << at;
            if (outcome == "returned" && !c.isIgnored) break;
            EXPECT_EQ(outcome, c.isIgnored ? "returned" : signalled) << at;
            if (!c.isAtEveryStep) break;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Signals, FolderAdditionSignalTest,
    ::testing::Values(SignalCase{"interruptWhileWritten", SIGINT, false, false},
                      SignalCase{"terminateWhileWritten", SIGTERM, false, false},
                      SignalCase{"hangUpWhileWritten", SIGHUP, false, false},
                      SignalCase{"interruptAtEveryStep", SIGINT, true, false},
                      SignalCase{"terminateAtEveryStep", SIGTERM, true, false},
                      SignalCase{"anIgnoredInterruptWhileWritten", SIGINT, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The handlers an addition sets are those of the process again once it ends.
TEST(FolderAddition, leavesTheSignalActionsAsItFoundThem) {
    TemporaryDirectory directory;
    struct sigaction before {};
    ASSERT_EQ(::sigaction(SIGTERM, nullptr, &before), 0);
    addEntriesToFolder(directory.path() / "m", "test", {"set", "demo.wav"}, writeGroup);
    struct sigaction after {};
    ASSERT_EQ(::sigaction(SIGTERM, nullptr, &after), 0);
    EXPECT_EQ(after.sa_handler, before.sa_handler);
}

}  // namespace
}  // namespace sonalith
