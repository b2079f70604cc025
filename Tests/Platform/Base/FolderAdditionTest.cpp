#include "Platform/Base/FolderAddition.hpp"

#include "Platform/Base/AtomicFileWrite.hpp"
#include "Platform/Base/StepHook.hpp"
#include "Support/GuardedCall.hpp"
#include "Support/OpenWatch.hpp"
#include "Support/ScopedFileSizeLimit.hpp"
#include "Support/TestFiles.hpp"
#include "Support/UnprivilegedUser.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>

namespace sonalith {
namespace {

namespace fs = std::filesystem;
using testsupport::folderContent;
using testsupport::onceAt;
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

// A group of one file, the user's notes.
void writeNotes(const fs::path& group) { writeNewFile(group / "notes.txt", "next"); }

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
    addEntriesToFolder(place.folder, "test", writeGroup);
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
            addEntriesToFolder(place.folder, "test", [&](const fs::path& staging) {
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
                  addEntriesToFolder(place.folder, "test", [](const fs::path& staging) {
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
    addEntriesToFolder(folder, family, writeGroupInSteps);
}

// The group with a demo of other bytes: another writer's, which a folder holding the group refuses.
void writeGroupWithAnotherDemo(const fs::path& staging) {
    writeGroup(staging);
    fs::remove(staging / "demo.wav");
    writeNewFile(staging / "demo.wav", "another demo");
}

// What an addition reports of a group it finished first, as `additionOutcome` words it: who began
// it, and what that addition had moved in itself.
std::string finishedText(const std::string& family, const std::vector<std::string>& addedBefore) {
    return ", finished " + family + "'s demo.wav set" +
           (addedBefore.empty() ? "" : " (" + listedNames(addedBefore) + " added before)");
}

// An addition's end as `outcomeInChild` words it, with the groups it finished first.
std::string additionOutcome(const fs::path& folder, const std::string& family,
                            const std::function<void(const fs::path&)>& fill = writeGroupInSteps) {
    try {
        addEntriesToFolder(folder, family, fill);
        return "returned";
    } catch (const FolderAdditionError& error) {
        std::string outcome = error.what();
        for (const FinishedGroup& group : error.finishedGroups) {
            EXPECT_EQ(group.names, (std::vector<std::string>{"demo.wav", "set"}));
            outcome += finishedText(group.family, group.addedBefore);
        }
        return outcome;
    }
}

// What an addition told of the folders it left aside, one "<path> (<reason>)" each.
using LeftAsideTold = std::vector<std::string>;

LeftAsideReport tellInto(LeftAsideTold& told) {
    return [&told](const LeftAside& leftAside) {
        told.push_back(leftAside.path.string() + (leftAside.reason == LeftAside::Reason::targetOnAnotherMount
                                                      ? " (on another mount)"
                                                      : " (not provably ours)"));
    };
}

void addGroupInStepsReportingItsEnd(const fs::path& folder, const std::string& family) {
    const std::string outcome = additionOutcome(folder, family);
    if (outcome != "returned") throw std::runtime_error(outcome);
}

// The hidden folders under `root` that hold a group written whole, and its record: what a killed
// addition left for the next one to finish.
std::set<fs::path> holdersOfWholeGroups(const fs::path& root) {
    std::set<fs::path> holders;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const fs::path holder = entry.path().parent_path();
        if (entry.path().filename() == "finished" && holder.filename().string().starts_with(".") &&
            fs::exists(holder / "group")) {
            holders.insert(holder);
        }
    }
    return holders;
}

// What a listing shows under `root`: no hidden entry, nor what lies in one.
Tree shownContent(const fs::path& root) {
    Tree shown;
    for (const auto& [path, content] : folderContent(root)) {
        if (!path.starts_with(".") && path.find("/.") == std::string::npos) shown.emplace(path, content);
    }
    return shown;
}

// `tree` as the folder `name` holding it, seen from that folder's parent.
Tree inFolder(const std::string& name, const Tree& tree) {
    Tree held{{name, "<folder>"}};
    for (const auto& [path, content] : tree) held.emplace(name + "/" + path, content);
    return held;
}

Tree inFolderM(const Tree& tree) { return inFolder("m", tree); }

const Tree kNotes{{"notes.txt", "mine"}};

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

// Kills an addition of `family` into the empty folder `folder` at the first step after which
// `isCut` holds.
void killIntoEmptyFolderOnceCut(const fs::path& folder, const std::string& family, const std::function<bool()>& isCut) {
    killOnceCut(
        [&] {
            fs::remove_all(folder);
            fs::create_directory(folder);
        },
        [&] { addGroupInSteps(folder, family); }, isCut);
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
// hidden folder either. Each writes the very group, so none is refused for what another put in.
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
            const std::string next = testsupport::outcomeKilledAtStep(
                second, [&] { addGroupInStepsReportingItsEnd(killed.folder, "writer 2"); });
            const std::string at = "killed at " + std::to_string(first) + ", then at " + std::to_string(second);
            if (next == testsupport::kKilledOutcome) {
                EXPECT_EQ(additionOutcome(killed.folder, "writer 3"), "returned") << at;
            } else {
                EXPECT_EQ(next, "returned") << at;
            }
            EXPECT_EQ(folderContent(killed.parent), whole) << at;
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

// An addition whose holder is then removed: refused once written, as another writer made
// demo.wav meanwhile, or one that found the very group in the folder already, written whole by
// an earlier addition, and so threw its own copy away.
struct RemovalCutCase {
    const char* name;
    bool isGroupThere;          // beside the user's notes
    std::string madeMeanwhile;  // by another writer while the group is written
};

void PrintTo(const RemovalCutCase& c, std::ostream* out) { *out << c.name; }

class FolderAdditionRemovalCutTest : public ::testing::TestWithParam<RemovalCutCase> {};

// A holder whose removal a kill cuts short, at any step of it, no longer counts as a group written
// whole: the next addition throws it away, never takes what is left of it for all of the group,
// and is never stopped by it. While another writer's entry stands at a name of the group, the
// next addition is refused naming it and adds nothing; once that entry is gone, the next addition
// leaves the group whole beside the notes, and nothing else.
TEST_P(FolderAdditionRemovalCutTest, whatIsLeftIsNeverTakenForTheWholeGroup) {
    const RemovalCutCase& c = GetParam();
    for (unsigned step = 1;; ++step) {
        TemporaryDirectory directory;
        const fs::path folder = directory.path() / "m";
        testsupport::writeFile(folder / "notes.txt", "mine");
        if (c.isGroupThere) addGroupInSteps(folder, "writer");
        const std::string killed = testsupport::outcomeKilledAtStep(step, [&] {
            addEntriesToFolder(folder, "writer", [&](const fs::path& staging) {
                writeGroupInSteps(staging);
                if (!c.madeMeanwhile.empty()) testsupport::writeFile(folder / c.madeMeanwhile, "theirs");
            });
        });
        if (killed != testsupport::kKilledOutcome) {
            ASSERT_GT(step, 1u);
            return;
        }
        const std::string at = "killed at step " + std::to_string(step);
        if (!c.madeMeanwhile.empty() && fs::exists(folder / c.madeMeanwhile)) {
            const Tree shown = shownContent(directory.path());
            EXPECT_THAT(additionOutcome(folder, "writer"), ::testing::EndsWith(" already holds " + c.madeMeanwhile))
                << at;
            EXPECT_EQ(shownContent(directory.path()), shown) << at;
            fs::remove(folder / c.madeMeanwhile);
        }
        EXPECT_EQ(additionOutcome(folder, "writer"), "returned") << at;
        EXPECT_EQ(folderContent(directory.path()), inFolderM(merged(kNotes, kGroup))) << at;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Removals, FolderAdditionRemovalCutTest,
    ::testing::Values(RemovalCutCase{"afterARefusalForAnotherWritersDemo", false, "demo.wav"},
                      RemovalCutCase{"ofADuplicateOfTheGroupThere", true, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A folder made anew has the mode a plain mkdir gives, not a temporary folder's.
TEST(FolderAddition, aNewFolderGetsThePlainModeUnderTheUmask) {
    TemporaryDirectory directory;
    const mode_t previous = umask(022);
    addEntriesToFolder(directory.path() / "m", "test", writeGroup);
    umask(previous);
    struct stat status {};
    ASSERT_EQ(stat((directory.path() / "m").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0755u);
}

// What a folder that holds names of the group is left as, byte for byte, however the clash shows.
// Nothing is refused before the group is written: only its content tells.
struct ClashCase {
    const char* name;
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
    EXPECT_THAT([&] {
        addEntriesToFolder(folder, "test", [&](const fs::path& staging) {
            writeGroup(staging);
            if (c.duringFill) c.duringFill(folder);
        });
    }, ThrowsMessage<FolderAdditionError>(StrEq(folder.string() + c.message)));
    Tree after = before;
    if (c.duringFill) after.emplace("m/demo.wav", "theirs");
    EXPECT_EQ(folderContent(directory.path()), after);
}

INSTANTIATE_TEST_SUITE_P(
    Clashes, FolderAdditionClashTest,
    ::testing::Values(
        ClashCase{"thereBefore", nullptr, " already holds set"},
        ClashCase{"madeByAnotherWriterMeanwhile",
                  [](const fs::path& folder) { testsupport::writeFile(folder / "demo.wav", "theirs"); },
                  " already holds demo.wav and set"}),
    [](const auto& info) { return std::string(info.param.name); });

// What the folder holds at the group's names when the group, written, meets it.
struct HeldEntryCase {
    const char* name;
    std::function<void(const fs::path& folder)> make;
    std::string refusedFor;  // the names the addition is refused for; none: it returns
    std::string neverOpened;  // an entry that must only be looked at
    fs::path madeUnreadable = {};   // under the folder, with no permission for anyone
    bool isToldUnreadable = false;  // the refusal says it could not be read, and why
};

void PrintTo(const HeldEntryCase& c, std::ostream* out) { *out << c.name; }

class FolderAdditionHeldEntryTest : public ::testing::TestWithParam<HeldEntryCase> {};

// An entry the folder holds with the very content the group has counts as added and is left as
// it is, and what the folder lacks goes in: the addition returns with the whole group there. One
// that differs in any way (other bytes, a name more or less, another kind, a link to the very
// content, a FIFO) refuses the group naming it, leaves the folder as it was, and is never opened
// unless it is a regular file. So does one that the desktop user the tools run as cannot read,
// and the refusal then says what could not be read and why, so that the user can mend that rather
// than take it for another entry; one that differs in size differs before anything is read.
TEST_P(FolderAdditionHeldEntryTest, countsAsAddedOnlyWithTheVeryContent) {
    const HeldEntryCase& c = GetParam();
    TemporaryDirectory directory;
    const fs::path folder = directory.path() / "m";
    testsupport::writeFile(folder / "notes.txt", "mine");
    c.make(folder);
    const Tree before = folderContent(directory.path());
    testsupport::handToUnprivilegedUser(directory.path());
    std::optional<testsupport::OpenWatch> watch;
    if (!c.neverOpened.empty()) watch.emplace(folder / c.neverOpened);
    const fs::path unreadable = folder / c.madeUnreadable;
    const fs::perms mode = fs::symlink_status(unreadable).permissions();
    if (!c.madeUnreadable.empty()) fs::permissions(unreadable, fs::perms::none);
    const std::string outcome =
        testsupport::outcomeAsUnprivilegedUser([&] { addEntriesToFolder(folder, "test", writeGroupInSteps); });
    if (!c.madeUnreadable.empty()) fs::permissions(unreadable, mode);
    if (c.refusedFor.empty()) {
        EXPECT_EQ(outcome, "returned");
        EXPECT_EQ(folderContent(directory.path()), inFolderM(merged(kNotes, kGroup)));
    } else {
        const std::string told =
            c.isToldUnreadable ? "; " + unreadable.string() + " could not be read (Permission denied)" : "";
        EXPECT_EQ(outcome, folder.string() + " already holds " + c.refusedFor + told);
        EXPECT_EQ(folderContent(directory.path()), before);
    }
    if (watch) {
        EXPECT_FALSE(watch->wasOpened()) << c.neverOpened << " was opened";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Entries, FolderAdditionHeldEntryTest,
    ::testing::Values(
        HeldEntryCase{"theWholeGroup", writeGroup, "", ""},
        HeldEntryCase{"theSetOnly",
                      [](const fs::path& folder) { testsupport::writeFile(folder / "set" / "model.bin", "new weights"); },
                      "", ""},
        HeldEntryCase{"anotherDemo",
                      [](const fs::path& folder) {
                          writeGroup(folder);
                          fs::remove(folder / "demo.wav");
                          testsupport::writeFile(folder / "demo.wav", "my own recording");
                      },
                      "demo.wav", ""},
        HeldEntryCase{"aDemoOfOtherBytesOfTheSameSize",
                      [](const fs::path& folder) { testsupport::writeFile(folder / "demo.wav", "new demO"); },
                      "demo.wav", ""},
        HeldEntryCase{"aSetWithoutItsWeights", [](const fs::path& folder) { fs::create_directory(folder / "set"); },
                      "set", ""},
        HeldEntryCase{"aSetWithMore",
                      [](const fs::path& folder) {
                          testsupport::writeFile(folder / "set" / "model.bin", "new weights");
                          testsupport::writeFile(folder / "set" / "extra.bin", "x");
                      },
                      "set", ""},
        HeldEntryCase{"aFileWhereTheSetGoes", [](const fs::path& folder) { testsupport::writeFile(folder / "set", ""); },
                      "set", ""},
        HeldEntryCase{"aLinkToTheVeryDemo",
                      [](const fs::path& folder) {
                          testsupport::writeFile(folder.parent_path() / "elsewhere.wav", "new demo");
                          fs::create_symlink("../elsewhere.wav", folder / "demo.wav");
                      },
                      "demo.wav", ""},
        HeldEntryCase{"aFifoWhereTheDemoGoes",
                      [](const fs::path& folder) { testsupport::makeFifo(folder / "demo.wav"); }, "demo.wav",
                      "demo.wav"},
        HeldEntryCase{"aFifoInTheSet",
                      [](const fs::path& folder) {
                          fs::create_directory(folder / "set");
                          testsupport::makeFifo(folder / "set" / "model.bin");
                      },
                      "set", "set/model.bin"},
        HeldEntryCase{"theVeryDemoUnreadable", writeGroup, "demo.wav", "", "demo.wav", true},
        HeldEntryCase{"theVerySetWithAnUnreadableFile", writeGroup, "set", "", "set/model.bin", true},
        HeldEntryCase{"theVerySetUnlistable", writeGroup, "set", "", "set", true},
        HeldEntryCase{"anUnreadableDemoOfAnotherSize",
                      [](const fs::path& folder) { testsupport::writeFile(folder / "demo.wav", "a longer demo"); },
                      "demo.wav", "", "demo.wav", false}),
    [](const auto& info) { return std::string(info.param.name); });

// Sets a step hook for as long as it lives.
class ScopedStepHook {
public:
    explicit ScopedStepHook(std::function<void()> hook) { setStepHook(std::move(hook)); }
    ~ScopedStepHook() { setStepHook(nullptr); }
    ScopedStepHook(const ScopedStepHook&) = delete;
    ScopedStepHook& operator=(const ScopedStepHook&) = delete;
};

// A folder "m" holding the user's notes, which every addition leaves as they are.
class FolderWithNotesTest : public ::testing::Test {
protected:
    FolderWithNotesTest() { testsupport::writeFile(folder / "notes.txt", "mine"); }

    TemporaryDirectory directory;
    const fs::path folder = directory.path() / "m";
};

// A group whose folder moves in first, then a sample, then a vocabulary: what an undo of the
// first two meets.
void writeModelSampleAndVocabulary(const fs::path& staging) {
    fs::create_directory(staging / "model");
    writeNewFile(staging / "model" / "weights.bin", "weights");
    writeNewFile(staging / "sample.wav", "sample");
    writeNewFile(staging / "vocab.json", "vocab");
}

void appendTo(const fs::path& file, const std::string& text) { std::ofstream(file, std::ios::app) << text; }

// What others do to the folder at the step right after an addition has moved model and then
// sample.wav in, before it moves vocab.json: another writer then puts an entry of its own at
// vocab.json, which refuses the group, and the addition takes back what it moved in, but only
// what is still the very entry it moved, with nothing in it changed.
struct TakenBackCase {
    const char* name;
    std::function<void(const fs::path& folder)> meanwhile;
    Tree after;  // what the folder then holds
};

void PrintTo(const TakenBackCase& c, std::ostream* out) { *out << c.name; }

class FolderAdditionTakenBackTest : public FolderWithNotesTest, public ::testing::WithParamInterface<TakenBackCase> {};

// The vocabulary another writer makes after every check that looks for it, just before the
// rename that would put the group's there: the rename itself must refuse, never replace it.
TEST_P(FolderAdditionTakenBackTest, takesBackOnlyTheVeryEntryItMovedInUnchanged) {
    const ScopedStepHook others(onceAt([&] { return fs::exists(folder / "sample.wav"); },
                                       [&] {
                                           GetParam().meanwhile(folder);
                                           testsupport::writeFile(folder / "vocab.json", "theirs");
                                       }));
    EXPECT_THAT([&] { addEntriesToFolder(folder, "test", writeModelSampleAndVocabulary); },
                ThrowsMessage<FolderAdditionError>(StrEq(folder.string() + " already holds vocab.json")));
    EXPECT_EQ(folderContent(directory.path()),
              inFolderM(merged({{"notes.txt", "mine"}, {"vocab.json", "theirs"}}, GetParam().after)));
}

INSTANTIATE_TEST_SUITE_P(
    Meanwhile, FolderAdditionTakenBackTest,
    ::testing::Values(
        TakenBackCase{"nothingMore", [](const fs::path&) {}, {}},
        // As an editor saves: a new file renamed over the one the addition had moved in.
        TakenBackCase{"theUserSavesOverTheSample",
                      [](const fs::path& folder) {
                          testsupport::writeFile(folder.parent_path() / "saved.wav", "my own recording");
                          fs::rename(folder.parent_path() / "saved.wav", folder / "sample.wav");
                      },
                      {{"sample.wav", "my own recording"}}},
        // As a program that writes into a file where it stands, the moment it is moved in: the
        // same entry, with the user's bytes in it, is theirs now.
        TakenBackCase{"theUserWritesIntoTheSampleRightAfterItsMove",
                      [](const fs::path& folder) { appendTo(folder / "sample.wav", " and mine"); },
                      {{"sample.wav", "sample and mine"}}},
        // As `dd conv=notrunc` does: the same size, other bytes, which only the file's times tell.
        TakenBackCase{"theUserRewritesTheSampleToTheSameSize",
                      [](const fs::path& folder) {
                          const fs::path sample = folder / "sample.wav";
                          std::fstream(sample, std::ios::in | std::ios::out | std::ios::binary) << "SAMPLE";
                          // Apart from the addition's own write, whatever the clock's tick.
                          const struct timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
                          ASSERT_EQ(::utimensat(AT_FDCWD, sample.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
                      },
                      {{"sample.wav", "SAMPLE"}}},
        // Into a file inside a moved folder, whose own size and times do not change.
        TakenBackCase{"theUserWritesIntoAFileOfTheMovedFolder",
                      [](const fs::path& folder) { appendTo(folder / "model" / "weights.bin", " and mine"); },
                      {{"model", "<folder>"}, {"model/weights.bin", "weights and mine"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// The group with a set of other weights: it shares demo.wav with the group, and clashes at set.
void writeGroupWithOtherWeights(const fs::path& staging) {
    writeGroup(staging);
    writeNewFile(staging / "set" / "other.bin", "other weights");
}

const Tree kGroupWithOtherWeights = merged(kGroup, {{"set/other.bin", "other weights"}});

// Where an addition is held, in a process of its own, while another adds a group to the same
// folder: once it has written its group whole, before it moves anything in, or between its two
// moves (demo.wav in, set not yet). The other adds the very group, or one that shares demo.wav
// and clashes at set.
struct HeldAdditionCase {
    const char* name;
    std::function<bool(const fs::path& folder)> isHeldHere;
    bool isTheVeryGroup;  // else the group with other weights
    std::string heldRefusedFor;   // the names the held addition is refused for, if any
    std::string otherRefusedFor;  // and the other
};

void PrintTo(const HeldAdditionCase& c, std::ostream* out) { *out << c.name; }

class FolderAdditionConcurrentTest : public FolderWithNotesTest,
                                     public ::testing::WithParamInterface<HeldAdditionCase> {
protected:
    std::string outcome(const std::string& refusedFor) const {
        return refusedFor.empty() ? "returned" : folder.string() + " already holds " + refusedFor;
    }
};

// Each addition that returns leaves its group whole in the folder, beside the notes: an entry
// another counted as added is never taken back. The other waits for the held one only while that
// one may still take back what it moved in.
TEST_P(FolderAdditionConcurrentTest, eachAdditionThatReturnsLeavesItsGroupWhole) {
    const HeldAdditionCase& c = GetParam();
    testsupport::ChildCall held([&] {
        setStepHook(onceAt([&] { return c.isHeldHere(folder); }, testsupport::stopHere));
        addEntriesToFolder(folder, "held", writeGroup);
    });
    ASSERT_TRUE(held.waitUntilStopped());
    testsupport::ChildCall other(
        [&] { addEntriesToFolder(folder, "other", c.isTheVeryGroup ? writeGroup : writeGroupWithOtherWeights); });
    other.waitUntilEndedOrWaitingForALock();
    held.letGo();
    EXPECT_EQ(held.outcome(), outcome(c.heldRefusedFor));
    EXPECT_EQ(other.outcome(), outcome(c.otherRefusedFor));
    const Tree& returned = c.otherRefusedFor.empty() && !c.isTheVeryGroup ? kGroupWithOtherWeights : kGroup;
    EXPECT_EQ(folderContent(directory.path()), inFolderM(merged(kNotes, returned)));
}

bool isWrittenWholeAndNoneMovedIn(const fs::path& folder) {
    return !holdersOfWholeGroups(folder).empty() && !fs::exists(folder / "demo.wav");
}

bool isBetweenTheMoves(const fs::path& folder) { return fs::exists(folder / "demo.wav") && !fs::exists(folder / "set"); }

INSTANTIATE_TEST_SUITE_P(
    HeldAt, FolderAdditionConcurrentTest,
    ::testing::Values(HeldAdditionCase{"theVeryGroupBeforeItsFirstMove", isWrittenWholeAndNoneMovedIn, true, "", ""},
                      HeldAdditionCase{"theVeryGroupBetweenItsMoves", isBetweenTheMoves, true, "", ""},
                      HeldAdditionCase{"aClashingGroupBeforeItsFirstMove", isWrittenWholeAndNoneMovedIn, false, "set", ""},
                      HeldAdditionCase{"aClashingGroupBetweenItsMoves", isBetweenTheMoves, false, "", "set"}),
    [](const auto& info) { return std::string(info.param.name); });

// An addition holding a folder's lock, held between its moves, holds up no addition to another
// folder.
TEST(FolderAddition, anAdditionToAnotherFolderDoesNotWait) {
    TemporaryDirectory directory;
    const fs::path folder = directory.path() / "m";
    const fs::path another = directory.path() / "n";
    fs::create_directory(folder);
    fs::create_directory(another);
    testsupport::ChildCall held([&] {
        setStepHook(onceAt([&] { return isBetweenTheMoves(folder); }, testsupport::stopHere));
        addEntriesToFolder(folder, "held", writeGroup);
    });
    ASSERT_TRUE(held.waitUntilStopped());
    testsupport::ChildCall other([&] { addEntriesToFolder(another, "other", writeGroup); });
    EXPECT_TRUE(other.waitUntilEndedOrWaitingForALock()) << "it waits for the held addition";
    EXPECT_EQ(other.outcome(), "returned");
    held.letGo();
    EXPECT_EQ(held.outcome(), "returned");
    EXPECT_EQ(folderContent(directory.path()), merged(inFolderM(kGroup), inFolder("n", kGroup)));
}

// A holder killed once its group is written whole, while another addition put the very group in
// meanwhile (it left the holder alone, as one still at work): a rest the folder holds already, with
// nothing left to move. The next addition throws it away, never tells it as a group it finished,
// and, refused for a demo of its own, names only that.
TEST_F(FolderWithNotesTest, aRestTheFolderAlreadyHoldsIsThrownAwayUntold) {
    const std::string killed = testsupport::outcomeInChild([&] {
        setStepHook(onceAt([&] { return isWrittenWholeAndNoneMovedIn(folder); },
                           [&] {
                               addEntriesToFolder(folder, "other", writeGroup);
                               ::kill(::getpid(), SIGKILL);
                           }));
        addGroupInSteps(folder, "killed");
    });
    ASSERT_EQ(killed, testsupport::kKilledOutcome);
    ASSERT_EQ(holdersOfWholeGroups(folder).size(), 1u);
    EXPECT_EQ(additionOutcome(folder, "next", writeGroupWithAnotherDemo), folder.string() + " already holds demo.wav");
    EXPECT_EQ(folderContent(directory.path()), inFolderM(merged(kNotes, kGroup)));
}

// Where a kill cut an addition short: once it had moved demo.wav in, or written its group whole
// and moved none of it in.
struct CutCase {
    const char* name;
    bool isCutOnceMovedIn;
    std::vector<std::string> addedBefore;
};

void PrintTo(const CutCase& c, std::ostream* out) { *out << c.name; }

class FolderAdditionFinishedGroupTest : public ::testing::TestWithParam<CutCase> {};

// The next addition finishes it, and refused for a demo of its own, tells the group it finished:
// whose it was, and what that addition had moved in itself, not the whole group.
TEST_P(FolderAdditionFinishedGroupTest, tellsWhatTheCutShortAdditionHadMovedIn) {
    TemporaryDirectory directory;
    const fs::path folder = directory.path() / "m";
    killIntoEmptyFolderOnceCut(folder, "killed", [&] {
        return GetParam().isCutOnceMovedIn ? fs::exists(folder / "demo.wav") : !holdersOfWholeGroups(folder).empty();
    });
    EXPECT_EQ(additionOutcome(folder, "next", writeGroupWithAnotherDemo),
              folder.string() + " already holds demo.wav" + finishedText("killed", GetParam().addedBefore));
    EXPECT_EQ(folderContent(folder), kGroup);
}

INSTANTIATE_TEST_SUITE_P(Cuts, FolderAdditionFinishedGroupTest,
                         ::testing::Values(CutCase{"onceItHadMovedTheDemoIn", true, {"demo.wav"}},
                                           CutCase{"onceWrittenWhole", false, {}}),
                         [](const auto& info) { return std::string(info.param.name); });

// Another writer makes the folder itself while the group is written: the group joins that
// folder, which stays the one they made.
TEST(FolderAddition, aFolderMadeWhileTheGroupIsWrittenIsAddedToNotReplaced) {
    TemporaryDirectory directory;
    const fs::path folder = directory.path() / "m";
    struct stat theirs {};
    addEntriesToFolder(folder, "test", [&](const fs::path& staging) {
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
        LeftAsideTold told;
        addEntriesToFolder(folder, "test", [&](const fs::path& staging) {
            writeGroup(staging);
            addEntriesToFolder(
                folder, "test", [](const fs::path& other) { writeNewFile(other / "notes.txt", "theirs"); },
                tellInto(told));
        });
        EXPECT_EQ(told, LeftAsideTold()) << "a holder at work was told as left aside";
        EXPECT_EQ(folderContent(directory.path()),
                  (Tree{{"m", "<folder>"}, {"m/set", "<folder>"}, {"m/set/model.bin", "new weights"},
                        {"m/demo.wav", "new demo"}, {"m/notes.txt", "theirs"}}))
            << (isThere ? "into a folder" : "into a new folder");
    }
}

// Another writer removing the pending holders of ended additions takes the lock of each, also of
// one just made whose maker has not locked it yet; stopped there (here: holding it), it must not
// hold this addition up: the addition leaves that holder to it and makes another. Nor does the
// next addition tell of that holder as left aside, while the other writer holds it.
TEST(FolderAddition, aPendingHolderLockedByAnotherWriterIsLeftToIt) {
    TemporaryDirectory directory;
    const fs::path folder = directory.path() / "m";
    fs::create_directory(folder);
    const std::string outcome = testsupport::outcomeInChild([&] {
        int anotherWriter = -1;
        setStepHook([&] {
            if (anotherWriter >= 0) return;
            for (const auto& entry : fs::directory_iterator(folder)) {
                if (!entry.path().filename().string().ends_with(".pending")) continue;
                anotherWriter = ::open(entry.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                if (anotherWriter < 0 || ::flock(anotherWriter, LOCK_EX) != 0) throw std::runtime_error("cannot lock");
            }
        });
        addEntriesToFolder(folder, "test", writeGroup);
        if (anotherWriter < 0) throw std::runtime_error("no pending holder was locked");
        // Still in the other writer's hands, it is no leftover to tell of either.
        LeftAsideTold told;
        addEntriesToFolder(folder, "test", writeNotes, tellInto(told));
        if (!told.empty()) throw std::runtime_error("told " + ::testing::PrintToString(told));
    });
    EXPECT_EQ(outcome, "returned");
    const Tree content = folderContent(folder);
    EXPECT_EQ(shownContent(folder), merged(kGroup, {{"notes.txt", "next"}}));
    EXPECT_EQ(content.size(), kGroup.size() + 2) << "the locked pending holder is the other writer's to remove";
}

// A hidden folder named as an addition's temporary folder, but not marked as one, is someone
// else's: it is left as it is, and the addition goes on. A folder of that shape (a pending one
// too) is told as left aside, not provably ours; a file or a link of that name is not.
struct LookalikeCase {
    const char* name;
    std::function<void(const fs::path& lookalike)> make;
    std::string toldAs;  // the name the addition tells it by, if any
};

void PrintTo(const LookalikeCase& c, std::ostream* out) { *out << c.name; }

class FolderAdditionLookalikeTest : public ::testing::TestWithParam<LookalikeCase> {};

TEST_P(FolderAdditionLookalikeTest, isLeftAsItIs) {
    TemporaryDirectory directory;
    const fs::path folder = directory.path() / "m";
    fs::create_directory(folder);
    for (const fs::path& lookalike : {folder / ".m.Ab3dE9", directory.path() / ".m.Ab3dE9"}) GetParam().make(lookalike);
    const Tree before = folderContent(directory.path());
    LeftAsideTold told;
    addEntriesToFolder(folder, "test", writeGroup, tellInto(told));
    Tree expected = before;
    for (const auto& [path, content] : kGroup) expected.emplace("m/" + path, content);
    EXPECT_EQ(folderContent(directory.path()), expected);
    LeftAsideTold expectedTold;
    if (!GetParam().toldAs.empty()) {
        for (const fs::path& place : {folder, directory.path()}) {
            expectedTold.push_back((place / GetParam().toldAs).string() + " (not provably ours)");
        }
    }
    EXPECT_EQ(told, expectedTold);
}

INSTANTIATE_TEST_SUITE_P(
    Lookalikes, FolderAdditionLookalikeTest,
    ::testing::Values(
        LookalikeCase{"aFolderOfTheirs",
                      [](const fs::path& lookalike) { testsupport::writeFile(lookalike / "notes.txt", "mine"); },
                      ".m.Ab3dE9"},
        LookalikeCase{"aGroupWithoutTheMark",
                      [](const fs::path& lookalike) {
                          testsupport::writeFile(lookalike / "finished" / "demo.wav", "theirs");
                      },
                      ".m.Ab3dE9"},
        LookalikeCase{"theMarkBesideOtherThings",
                      [](const fs::path& lookalike) {
                          testsupport::writeFile(lookalike / "addition-in-progress", "");
                          testsupport::writeFile(lookalike / "finished" / "demo.wav", "theirs");
                          testsupport::writeFile(lookalike / "notes.txt", "mine");
                      },
                      ".m.Ab3dE9"},
        LookalikeCase{"markedForAnotherFolder",
                      [](const fs::path& lookalike) {
                          testsupport::writeFile(lookalike / "addition-in-progress", "other");
                          testsupport::writeFile(lookalike / "finished" / "demo.wav", "theirs");
                      },
                      ".m.Ab3dE9"},
        LookalikeCase{"aFile", [](const fs::path& lookalike) { testsupport::writeFile(lookalike, "mine"); }, ""},
        LookalikeCase{"anEmptyFolder", [](const fs::path& lookalike) { fs::create_directory(lookalike); }, ".m.Ab3dE9"},
        LookalikeCase{"aPendingOneHoldingMoreThanAMark",
                      [](const fs::path& lookalike) {
                          const fs::path pending = lookalike.string() + ".pending";
                          testsupport::writeFile(pending / "addition-in-progress", "");
                          testsupport::writeFile(pending / "notes.txt", "mine");
                      },
                      ".m.Ab3dE9.pending"},
        LookalikeCase{"aLinkToAMarkedFolder",
                      [](const fs::path& lookalike) {
                          const fs::path real = lookalike.parent_path() / "real";
                          testsupport::writeFile(real / "addition-in-progress", "");
                          testsupport::writeFile(real / "finished" / "demo.wav", "theirs");
                          fs::create_symlink(real, lookalike);
                      },
                      ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A hidden folder laid out as an addition's, whose mark is gigabytes long: it cannot name the
// folder, and is never read whole to find that out (the child may grow by far less).
TEST(FolderAddition, aMarkOfAnotherSizeIsNeverReadWhole) {
    TemporaryDirectory directory;
    const fs::path folder = directory.path() / "m";
    const fs::path lookalike = folder / ".m.Ab3dE9";
    fs::create_directories(lookalike);
    testsupport::writeSparseFile(lookalike / "addition-in-progress", std::uintmax_t{4} << 30);
    EXPECT_EQ(testsupport::outcomeInChild([&] { addEntriesToFolder(folder, "test", writeGroup); }, 30,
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
    killIntoEmptyFolderOnceCut(folder, "writer", [&] { return fs::exists(folder / "demo.wav"); });
    ASSERT_FALSE(fs::exists(folder / "set"));
    testsupport::writeFile(folder / "set" / "model.bin", "theirs");
    fs::path leftover;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().filename().string().starts_with(".m.")) leftover = entry.path();
    }
    const Tree before = folderContent(directory.path());
    EXPECT_THAT([&] { addEntriesToFolder(folder, "test", [](const fs::path&) {}); },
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
    addEntriesToFolder(neighbour, "test", [](const fs::path& group) { writeNewFile(group / "notes.txt", "theirs"); });
    EXPECT_EQ(folderContent(neighbour), (Tree{{"notes.txt", "theirs"}}));
    addEntriesToFolder(own, "test", [](const fs::path& group) { writeNewFile(group / "notes.txt", "mine"); });
    EXPECT_EQ(folderContent(own), merged(kGroup, {{"notes.txt", "mine"}}));
    EXPECT_EQ(folderContent(directory.path()).size(), 7u) << "something is left beside";
}

TEST(FolderAddition, listsEveryNameItRefusesFor) {
    TemporaryDirectory directory;
    const fs::path folder = directory.path() / "m";
    for (const char* name : {"a", "b", "c"}) testsupport::writeFile(folder / name, name);
    const auto writeFour = [](const fs::path& group) {
        for (const char* name : {"c", "x", "a", "b"}) writeNewFile(group / name, "new");
    };
    EXPECT_THAT([&] { addEntriesToFolder(folder, "test", writeFour); },
                ThrowsMessage<FolderAdditionError>(StrEq(folder.string() + " already holds a, b and c")));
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
        addEntriesToFolder(folder, "test", [&](const fs::path&) { isFillRun = true; });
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
    addEntriesToFolder(next, "next", writeNotes);
    EXPECT_FALSE(fs::exists(next / "set")) << "the rest went into " << next;
    EXPECT_EQ(fs::exists(next / "demo.wav"), c.isCutOnceMovedIn && next == killed);
    const std::vector<std::string> addedBefore = c.isCutOnceMovedIn ? std::vector<std::string>{"demo.wav"}
                                                                     : std::vector<std::string>{};
    EXPECT_EQ(additionOutcome(killed, "again", writeGroupWithAnotherDemo),
              killed.string() + " already holds demo.wav" + finishedText("killed", addedBefore));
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
// user's is left as it is, told as such, and the addition goes on: another user's in a shared
// folder, also when the parts it holds are the user's own; one whose group record is not a file
// of this user's of a plausible size (looking at it never waits on a FIFO nor reads without end).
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
    // Bounded as a run that read a record whole would not be: looking at a leftover takes little.
    const std::string outcome = testsupport::outcomeAsUnprivilegedUser(
        [&] {
            LeftAsideTold told;
            addEntriesToFolder(folder, "next", writeNotes, tellInto(told));
            throw std::runtime_error("returned, telling " + ::testing::PrintToString(told));
        },
        30, std::uintmax_t{256} << 20);
    EXPECT_EQ(outcome, "returned, telling " + ::testing::PrintToString(LeftAsideTold{holder.string() + " (not provably ours)"}));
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
        // Parts of the user's own, in a folder the user may write: the holder itself still is not.
        UnprovenCase{"anotherUsersHolderOfTheUsersOwnParts", true,
                     [](const fs::path& holder) {
                         recordGroup(holder);
                         testsupport::handToUnprivilegedUser(holder / "group");
                         ASSERT_EQ(::lchown(holder.c_str(), 0, 0), 0);
                         fs::permissions(holder, fs::perms::all);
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
// addition left beside it can no longer be moved in: it is left aside as it is, and told as such
// by every addition, which goes on, also one of names the rest holds too.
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
    const fs::path holder = killOnceWrittenWhole(parent, folder);
    fs::create_symlink(elsewhere, folder);
    const Tree before = folderContent(parent);
    const std::string added = testsupport::outcomeInChild([&] {
        LeftAsideTold told;
        addEntriesToFolder(folder, "next", writeNotes, tellInto(told));
        addEntriesToFolder(folder, "next", writeGroup, tellInto(told));
        throw std::runtime_error("returned, telling " + ::testing::PrintToString(told));
    });
    const Tree addedThere = folderContent(elsewhere);
    fs::remove_all(elsewhere);
    const std::string told = holder.string() + " (on another mount)";
    EXPECT_EQ(added, "returned, telling " + ::testing::PrintToString(LeftAsideTold{told, told}));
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
                  [&] { addEntriesToFolder(root / GetParam().folder, "test", writeGroup); }),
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
        addEntriesToFolder(folder, "test", [&](const fs::path& staging) {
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
            const Tree whole = inFolderM(merged(kGroup, isThere ? kNotes : Tree{}));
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
    addEntriesToFolder(directory.path() / "m", "test", writeGroup);
    struct sigaction after {};
    ASSERT_EQ(::sigaction(SIGTERM, nullptr, &after), 0);
    EXPECT_EQ(after.sa_handler, before.sa_handler);
}

// A service manager stops a run with SIGTERM and kills it once its timeout ends: the kill may cut
// the removal the signal handler makes of the holder, at any step of it, for a signal at any step
// of the addition. What is left never counts as a group written whole (the group record goes
// first, the mark last): the next addition throws it away and leaves the group whole beside the
// notes, and nothing else (taking what the first one had put in before the signal was acted on as
// its own: the very group). A kill while entries are moved in, before the signal is acted on,
// leaves a rest written whole, which the next addition finishes.
TEST(FolderAddition, aSignalledRemovalKilledAtAnyStepLeavesNothingTakenForTheGroup) {
    for (unsigned signalled = 1;; ++signalled) {
        for (unsigned killed = 1;; ++killed) {
            TemporaryDirectory directory;
            const fs::path folder = directory.path() / "m";
            testsupport::writeFile(folder / "notes.txt", "mine");
            const std::string outcome = testsupport::outcomeInChild([&] {
                unsigned passed = 0;
                setStepHook([&] {
                    ++passed;
                    if (passed == signalled) std::raise(SIGTERM);
                    if (passed == signalled + killed) ::kill(::getpid(), SIGKILL);
                });
                addGroupInSteps(folder, "writer");
            });
            if (outcome == "returned") {
                ASSERT_GT(signalled, 1u);
                return;
            }
            const std::string at = "terminated at step " + std::to_string(signalled) + ", killed " +
                                   std::to_string(killed) + " steps on";
            EXPECT_EQ(additionOutcome(folder, "writer"), "returned") << at;
            EXPECT_EQ(folderContent(directory.path()), inFolderM(merged(kNotes, kGroup))) << at;
            if (outcome != testsupport::kKilledOutcome) {
                EXPECT_EQ(outcome, "ended by signal Terminated") << at;
                break;
            }
        }
    }
}

}  // namespace
}  // namespace sonalith
