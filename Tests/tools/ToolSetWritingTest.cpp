// Every tool's --write-set adds its set to the folder whole, beside what the folder holds: a
// folder that already holds a name of the set is refused and left byte for byte, whether that is
// a real set, a user's own file or another engine's tiny set; a write that fails part way leaves
// the folder as it was and nothing beside it.
#include "ToolRunner.hpp"

#include "Support/ScopedFileSizeLimit.hpp"
#include "Support/TestFiles.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>

namespace sonalith::tooltest::setwriting {
namespace {

namespace fs = std::filesystem;
using testsupport::folderContent;

using Command = std::vector<std::string>;  // a tool and its arguments

ToolRun runCommand(const Command& command, const fs::path& home) {
    return runTool(command.front(), Command(command.begin() + 1, command.end()), home);
}

// Nothing the write made is left: no temporary folder (hidden) anywhere under the home.
void expectNoTemporaryLeft(const fs::path& home) {
    for (const auto& [path, content] : folderContent(home)) {
        EXPECT_FALSE(path.starts_with(".") || path.find("/.") != std::string::npos) << "left behind: " << path;
    }
}

struct RefusalCase {
    const char* name;
    std::map<std::string, std::string> files;  // laid in the home first: what the user has
    std::vector<Command> before;               // run next, each to succeed
    Command command;                           // the write that is refused
    std::string errors;
};

void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }

class SetWriteRefusalTest : public ::testing::TestWithParam<RefusalCase> {
protected:
    testsupport::TemporaryDirectory home;
};

TEST_P(SetWriteRefusalTest, namesWhatIsThereAndLeavesEveryByte) {
    const RefusalCase& c = GetParam();
    std::vector<Command> commands = c.before;
    commands.push_back(c.command);
    for (const Command& command : commands) REQUIRE_TOOLS(command.front());
    for (const auto& [path, content] : c.files) testsupport::writeFile(home.path() / path, content);
    for (const Command& command : c.before) ASSERT_EQ(runCommand(command, home.path()).exitStatus, 0);
    const auto before = folderContent(home.path());
    const ToolRun refused = runCommand(c.command, home.path());
    EXPECT_EQ(refused.exitStatus, 1);
    EXPECT_EQ(refused.errors, c.errors);
    EXPECT_EQ(refused.output, "");
    EXPECT_EQ(folderContent(home.path()), before);
}

// What `tool` tells of `names` that `folder` holds with other content than its set's: as part of
// what the folder holds, which may be another set's, so never to be removed.
std::string heldRefusal(const std::string& tool, const std::string& folder, const std::string& names) {
    const bool isOne = names.find(" and ") == std::string::npos;
    return tool + ": " + folder + " already holds " + names + ": " + (isOne ? "it belongs" : "they belong") +
           " to what " + folder + " holds and " + (isOne ? "differs" : "differ") +
           " from this set's; give --write-set another folder\n";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SetWriteRefusalTest,
    ::testing::Values(
        // The README's service recipe points parakeetset at the service's Models folder.
        RefusalCase{"tinySetOverARealOne",
                    {{"Models/parakeet-tdt-0.6b-v3/Encoder.mlmodelc/weights/weight.bin", "real weights"},
                     {"Models/parakeet-tdt-0.6b-v3/parakeet_vocab.json", "[\"real\"]"}},
                    {},
                    {"parakeetset", "--write-set", "Models"},
                    heldRefusal("parakeetset", "Models", "parakeet-tdt-0.6b-v3")},
        RefusalCase{"realSizeOverATinySet",
                    {},
                    {{"parakeetset", "--write-set", "c"}},
                    {"parakeetset", "--write-set", "c", "--real-size", "--encoder-blocks", "1"},
                    heldRefusal("parakeetset", "c", "parakeet-tdt-0.6b-v3")},
        RefusalCase{"theUsersOwnDemo",
                    {{"m/demo.wav", "my own recording"}},
                    {},
                    {"diarize", "--write-set", "m"},
                    heldRefusal("diarize", "m", "demo.wav")},
        RefusalCase{"theUsersOwnDemoUnderAnotherTool",
                    {{"m/demo.wav", "my own recording"}},
                    {},
                    {"multilingualrun", "--write-set", "m"},
                    heldRefusal("multilingualrun", "m", "demo.wav")},
        RefusalCase{"cohereAfterParaformer",
                    {},
                    {{"offlinerun", "--engine", "paraformer", "--write-set", "d"}},
                    {"offlinerun", "--engine", "cohere", "--write-set", "d"},
                    heldRefusal("offlinerun", "d", "demo.wav and vocab.json")},
        // Refused once written, naming only the entry that differs from what this write made.
        RefusalCase{"multilingualAgainWithoutTheStatefulEncoder",
                    {},
                    {{"multilingualrun", "--write-set", "m", "--stateful"}},
                    {"multilingualrun", "--write-set", "m"},
                    heldRefusal("multilingualrun", "m", "encoder.mlmodelc")},
        RefusalCase{"anotherStreamingEngine",
                    {},
                    {{"streamrun", "--engine", "parakeet-eou-160ms", "--write-set", "m"}},
                    {"streamrun", "--engine", "parakeet-unified-320ms", "--write-set", "m"},
                    heldRefusal("streamrun", "m", "demo.wav")}),
    [](const auto& info) { return std::string(info.param.name); });

class SetWriteTest : public ::testing::Test {
protected:
    testsupport::TemporaryDirectory home;
};

struct JoinCase {
    const char* name;
    std::vector<Command> before;  // run first, each to succeed
    Command write;                // into "m"
};

void PrintTo(const JoinCase& c, std::ostream* out) { *out << c.name; }

// The same write again, into the folder the first left.
JoinCase again(const char* name, const Command& write) { return {name, {write}, write}; }

class SetWriteJoinTest : public SetWriteTest, public ::testing::WithParamInterface<JoinCase> {};

// A write into a folder that already holds entries of its set with the very content it makes (its
// whole set, as the same write left it, for every tool; a demo another tool wrote alike) counts them
// as written: it succeeds as it does into an empty folder, saying what it wrote and how to try it,
// and the folder then holds what it held and the write's set, nothing changed.
TEST_P(SetWriteJoinTest, succeedsAsIntoAnEmptyFolder) {
    const JoinCase& c = GetParam();
    REQUIRE_TOOLS(c.write.front());
    for (const Command& command : c.before) ASSERT_EQ(runCommand(command, home.path()).exitStatus, 0);
    testsupport::TemporaryDirectory alone;
    const ToolRun whole = runCommand(c.write, alone.path());
    ASSERT_EQ(whole.exitStatus, 0) << whole.errors;
    auto expected = folderContent(alone.path());
    for (const auto& entry : folderContent(home.path())) expected.insert(entry);
    const ToolRun written = runCommand(c.write, home.path());
    EXPECT_EQ(written.exitStatus, 0) << written.errors;
    EXPECT_EQ(written.output, whole.output);
    EXPECT_EQ(written.errors, whole.errors);
    EXPECT_EQ(folderContent(home.path()), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Writes, SetWriteJoinTest,
    ::testing::Values(again("ctcspotAgain", {"ctcspot", "--write-set", "m"}),
                      again("diarizeAgain", {"diarize", "--write-set", "m"}),
                      again("kokorosayAgain", {"kokorosay", "--write-set", "m"}),
                      again("lseendAgain", {"lseend", "--write-set", "m"}),
                      again("multilingualrunAgain", {"multilingualrun", "--write-set", "m"}),
                      again("offlinediarizeAgain", {"offlinediarize", "--write-set", "m"}),
                      again("offlinerunCohereAgain", {"offlinerun", "--engine", "cohere", "--write-set", "m"}),
                      again("offlinerunParaformerAgain", {"offlinerun", "--engine", "paraformer", "--write-set", "m"}),
                      again("offlinerunSensevoiceAgain", {"offlinerun", "--engine", "sensevoice", "--write-set", "m"}),
                      again("parakeetsetAgain", {"parakeetset", "--write-set", "m"}),
                      again("pocketsayAgain", {"pocketsay", "--write-set", "m"}),
                      again("sortformerAgain", {"sortformer", "--write-set", "m"}),
                      again("streamrunAgain", {"streamrun", "--engine", "parakeet-eou-160ms", "--write-set", "m"}),
                      again("styletts2sayAgain", {"styletts2say", "--write-set", "m"}),
                      again("supertonicsayAgain", {"supertonicsay", "--write-set", "m"}),
                      again("vadrunAgain", {"vadrun", "--write-set", "m"}),
                      // The two streaming sets lie in folders of their own, beside one demo.
                      JoinCase{"anotherStreamingEnginesBesideTheVeryDemo",
                               {{"streamrun", "--engine", "parakeet-eou-160ms", "--write-set", "m"}},
                               {"streamrun", "--engine", "nemotron-560ms", "--write-set", "m"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A link that leads nowhere, at the folder itself or on the way to it, is named as such rather
// than as the system's "File exists".
TEST_F(SetWriteTest, aDanglingLinkIsRefusedSayingWhatIsWrong) {
    REQUIRE_TOOLS("vadrun");
    fs::create_symlink("gone/models", home.path() / "m");
    for (const char* folder : {"m", "m/sets/tiny"}) {
        const ToolRun refused = runTool("vadrun", {"--write-set", folder}, home.path());
        EXPECT_EQ(refused.exitStatus, 1) << folder;
        EXPECT_EQ(refused.errors, "vadrun: m is a symbolic link to gone/models, which does not exist: give --write-set "
                                  "another folder, or make the folder it leads to first\n")
            << folder;
        EXPECT_EQ(folderContent(home.path()), (std::map<std::string, std::string>{{"m", "<link to gone/models>"}}));
    }
}

// A link loop on the way to the folder, or at it, is named as a loop.
TEST_F(SetWriteTest, aLinkLoopIsRefusedAsALoop) {
    REQUIRE_TOOLS("vadrun");
    testsupport::makeLinkLoop(home.path() / "m");
    for (const char* folder : {"m", "m/sets/tiny"}) {
        const ToolRun refused = runTool("vadrun", {"--write-set", folder}, home.path());
        EXPECT_EQ(refused.exitStatus, 1) << folder;
        EXPECT_EQ(refused.errors, "vadrun: m is a symbolic link to m, in a chain of symbolic links that loops: give "
                                  "--write-set another folder, or make the link lead to a folder first\n")
            << folder;
        EXPECT_EQ(folderContent(home.path()), (std::map<std::string, std::string>{{"m", "<link to m>"}}));
    }
}

// A folder that already holds every entry of the set with the very content this write makes (the
// set without the fused model, after the one with it) holds that set whole: the write says so as
// a write that added it would, and changes nothing.
TEST_F(SetWriteTest, aSetTheFolderHoldsWithTheVeryContentIsWrittenAsItIs) {
    REQUIRE_TOOLS("multilingualrun");
    ASSERT_EQ(runTool("multilingualrun", {"--write-set", "m", "--fused", "b1"}, home.path()).exitStatus, 0);
    const auto before = folderContent(home.path());
    const ToolRun written = runTool("multilingualrun", {"--write-set", "m"}, home.path());
    ASSERT_EQ(written.exitStatus, 0) << written.errors;
    testsupport::TemporaryDirectory whole;
    EXPECT_EQ(written.output, runTool("multilingualrun", {"--write-set", "m"}, whole.path()).output);
    EXPECT_EQ(written.errors, "");
    EXPECT_EQ(folderContent(home.path()), before);
}

// `command` run under strace, which makes the `when`th call of `syscall` fail as `fault` says
// ("error=EACCES", "signal=KILL"): a real run of the tool, cut at one of its own steps.
ToolRun runWithFaultInjected(const Command& command, const std::string& syscall, const std::string& fault, unsigned when,
                             const fs::path& home) {
    Command words{"-f", "-qq", "-o", "/dev/null", "-e", "trace=" + syscall,
                  "-e", "inject=" + syscall + ":" + fault + ":when=" + std::to_string(when), toolPath(command.front())};
    words.insert(words.end(), command.begin() + 1, command.end());
    return runProgram("strace", words, home);
}

// Why strace cannot cut a run here (not installed, or the machine forbids tracing), or nothing.
std::string faultInjectionMissing() {
    static const std::string missing = [] {
        testsupport::TemporaryDirectory place;
        try {
            const ToolRun probe = runProgram(
                "strace", {"-f", "-qq", "-o", "/dev/null", "-e", "inject=getpid:error=EPERM", "/bin/true"}, place.path());
            return probe.exitStatus == 0 ? std::string() : "strace cannot inject faults here: " + probe.errors;
        } catch (const std::exception& error) {
            return std::string("strace cannot run here: ") + error.what();
        }
    }();
    return missing;
}

// Ends the running test when strace cannot cut the tool's runs on this machine.
#define REQUIRE_FAULT_INJECTION()                                          \
    do {                                                                   \
        const std::string missingInjection = faultInjectionMissing();      \
        if (!missingInjection.empty()) GTEST_SKIP() << missingInjection;   \
    } while (false)

// The entries of `folder` a listing shows: the set's, not the hidden holder of a write.
std::vector<std::string> shownEntries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (!entry.path().filename().string().starts_with(".")) names.push_back(entry.path().filename().string());
    }
    return names;
}

// How far a killed write had gone when it was killed: it had moved some of its set into the
// folder, or written all of it and moved none in.
enum class Cut { someAdded, noneAdded };

using Files = std::map<std::string, std::string>;  // path under the home: content

void layOut(const fs::path& home, const Files& files) {
    for (const auto& [path, content] : files) testsupport::writeFile(home / path, content);
}

// `folder` holds `setSize` entries of the set beside the `others` of the user's there.
bool isCutAt(const fs::path& folder, Cut cut, size_t setSize, size_t others) {
    const size_t shown = shownEntries(folder).size() - others;
    if (cut == Cut::someAdded) return shown > 0 && shown < setSize;
    if (shown > 0) return false;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (fs::exists(entry.path() / "finished")) return true;
    }
    return false;
}

// Runs `command`, a write of a set into the folder "m" of `home` (made afresh, holding `files`
// only), killed at each of its renames in turn until the kill leaves the write cut as `cut` says:
// a real run of the tool, killed between the very steps it takes.
void killAWriteOnceCut(const fs::path& home, const Command& command, Cut cut, const Files& files = {}) {
    testsupport::TemporaryDirectory whole;
    ASSERT_EQ(runCommand(command, whole.path()).exitStatus, 0);
    const size_t setSize = shownEntries(whole.path() / "m").size();
    for (unsigned when = 1;; ++when) {
        ASSERT_LT(when, 40u) << "no kill leaves the write cut so";
        fs::remove_all(home / "m");
        fs::create_directory(home / "m");
        layOut(home, files);
        runWithFaultInjected(command, "renameat2", "signal=KILL", when, home);
        if (isCutAt(home / "m", cut, setSize, files.size())) return;
    }
}

struct SameSetCase {
    const char* name;
    Command write;  // into "m"
    Cut cut;
    Command look = {};      // a run that looks for the set in "m" while it is cut short
    std::string advice = {};  // what it then advises
    Files files = {};         // the user's, in "m" before the killed write
    bool isShownPartRemoved = false;  // the user removes what a listing shows of the set, then writes again
    Command next = {};  // the write after the killed one, when not the same: another tool's of the very set
};

void PrintTo(const SameSetCase& c, std::ostream* out) { *out << c.name; }

class SetWriteSameSetTest : public SetWriteTest, public ::testing::WithParamInterface<SameSetCase> {};

// A write killed part way leaves part of its set, or all of it written and none moved in; the
// tool that looks for the set then advises writing one, and the same write (or another tool's
// that makes the very set) finishes the cut-short one first and then writes its set again, which
// adds whatever the folder lacks of it (what the user removed meanwhile too): the folder then
// holds the very set a whole write makes, and only then does the write say what it wrote and how
// to try it, and the set runs.
TEST_P(SetWriteSameSetTest, finishesTheCutShortWriteAndEndsAsIfItHadWrittenTheSet) {
    const SameSetCase& c = GetParam();
    const Command& next = c.next.empty() ? c.write : c.next;
    REQUIRE_TOOLS(c.write.front(), next.front());
    REQUIRE_FAULT_INJECTION();
    killAWriteOnceCut(home.path(), c.write, c.cut, c.files);
    if (!c.look.empty()) {
        EXPECT_EQ(runCommand(c.look, home.path()).errors, c.advice);
    }
    if (c.isShownPartRemoved) {
        for (const std::string& name : shownEntries(home.path() / "m")) {
            if (!c.files.contains("m/" + name)) fs::remove_all(home.path() / "m" / name);
        }
    }
    const ToolRun written = runCommand(next, home.path());
    ASSERT_EQ(written.exitStatus, 0) << written.errors;
    testsupport::TemporaryDirectory whole;
    layOut(whole.path(), c.files);
    const ToolRun wholeWrite = runCommand(next, whole.path());
    EXPECT_EQ(written.output, wholeWrite.output);
    EXPECT_EQ(written.errors, "");
    EXPECT_EQ(folderContent(home.path()), folderContent(whole.path()));
    const std::string tryLine = written.output.substr(written.output.rfind("try: ") + 5);
    const ToolRun tried = runProgram("/bin/sh", {"-c", toolPath("x").parent_path().string() + "/" + tryLine}, home.path());
    EXPECT_EQ(tried.exitStatus, 0) << tried.errors;
}

INSTANTIATE_TEST_SUITE_P(
    Writes, SetWriteSameSetTest,
    ::testing::Values(
        SameSetCase{"vadrunSomeAdded", {"vadrun", "--write-set", "m"}, Cut::someAdded,
                    {"vadrun", "--models", "m", "m/demo.wav"},
                    "vadrun: no voice activity bundle silero-vad-unified-256ms-v6.2.1.mlmodelc in m: write a tiny one "
                    "with `vadrun --write-set m`\n"},
        SameSetCase{"vadrunNoneAdded", {"vadrun", "--write-set", "m"}, Cut::noneAdded},
        SameSetCase{"multilingualrunFused", {"multilingualrun", "--fused", "b1", "--write-set", "m"}, Cut::someAdded},
        SameSetCase{"streamrunEngine", {"streamrun", "--write-set", "m", "--engine", "parakeet-eou-160ms"}, Cut::someAdded},
        // Killed once demo.wav is in: the user removes it, and the rest goes in with the next write.
        SameSetCase{"parakeetsetAfterTheUserRemovedWhatIsShown", {"parakeetset", "--write-set", "m"}, Cut::someAdded,
                    {}, "", {{"m/notes.txt", "mine"}}, true},
        // The sliding window's set is parakeetset's, entry for entry.
        SameSetCase{"parakeetsetFinishedByTheSlidingWindowsWrite", {"parakeetset", "--write-set", "m"}, Cut::someAdded,
                    {}, "", {}, false, {"streamrun", "--engine", "sliding-window", "--write-set", "m"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A write killed once it has moved demo.wav in, which the user then replaces with a recording of
// their own: the same write finishes the cut-short one and writes its set again, and is refused
// for the demo that is not the set's, which it never touches; it never says it wrote the set.
TEST_F(SetWriteTest, theSameWriteIsRefusedForADemoTheUserPutInPlaceOfTheSets) {
    REQUIRE_TOOLS("parakeetset");
    REQUIRE_FAULT_INJECTION();
    const Command write{"parakeetset", "--write-set", "m"};
    killAWriteOnceCut(home.path(), write, Cut::someAdded, {{"m/notes.txt", "mine"}});
    ASSERT_EQ(shownEntries(home.path() / "m").size(), 2u);
    ASSERT_TRUE(fs::exists(home.path() / "m" / "demo.wav"));
    fs::remove(home.path() / "m" / "demo.wav");
    testsupport::writeFile(home.path() / "m" / "demo.wav", "my own recording");
    const ToolRun refused = runCommand(write, home.path());
    EXPECT_EQ(refused.exitStatus, 1);
    EXPECT_EQ(refused.errors, heldRefusal("parakeetset", "m", "demo.wav"));
    EXPECT_EQ(refused.output, "");
    testsupport::TemporaryDirectory whole;
    layOut(whole.path(), {{"m/notes.txt", "mine"}});
    ASSERT_EQ(runCommand(write, whole.path()).exitStatus, 0);
    auto expected = folderContent(whole.path());
    expected["m/demo.wav"] = "my own recording";
    EXPECT_EQ(folderContent(home.path()), expected);
}

struct OtherSetCase {
    const char* name;
    Cut cut;        // of the parakeetset write
    Command write;  // the write of another set, into "m"
    std::string errors;
};

void PrintTo(const OtherSetCase& c, std::ostream* out) { *out << c.name; }

class SetWriteOtherSetTest : public SetWriteTest, public ::testing::WithParamInterface<OtherSetCase> {};

// A write of another set finishes the cut-short write of a parakeetset set first, which makes
// that set whole, and is then refused for the names that set holds: the refusal says which set
// is now whole and never advises removing what it holds; the set stays whole. So is the same
// tool's write with other words, whose set differs from that one in an entry.
TEST_P(SetWriteOtherSetTest, saysWhichSetIsNowWholeAndKeepsIt) {
    const OtherSetCase& c = GetParam();
    REQUIRE_TOOLS("parakeetset", c.write.front());
    REQUIRE_FAULT_INJECTION();
    killAWriteOnceCut(home.path(), {"parakeetset", "--write-set", "m"}, c.cut);
    const ToolRun refused = runCommand(c.write, home.path());
    EXPECT_EQ(refused.exitStatus, 1);
    EXPECT_EQ(refused.errors, c.errors);
    EXPECT_EQ(refused.output, "");
    testsupport::TemporaryDirectory whole;
    ASSERT_EQ(runTool("parakeetset", {"--write-set", "m"}, whole.path()).exitStatus, 0);
    EXPECT_EQ(folderContent(home.path()), folderContent(whole.path()));
}

const Command kVadrunWrite{"vadrun", "--write-set", "m"};
const std::string kOtherSetRefused = "vadrun: m already holds demo.wav: a parakeetset --write-set that was cut short had ";

INSTANTIATE_TEST_SUITE_P(
    Cuts, SetWriteOtherSetTest,
    ::testing::Values(
        OtherSetCase{"someAdded", Cut::someAdded, kVadrunWrite,
                     kOtherSetRefused + "added demo.wav of its set, and this one has added the rest, so m now holds "
                                        "that set whole; give --write-set another folder\n"},
        OtherSetCase{"noneAdded", Cut::noneAdded, kVadrunWrite,
                     kOtherSetRefused + "written demo.wav and parakeet-tdt-0.6b-v3 whole but not added them, and this "
                                        "one has added them, so m now holds that set whole; give --write-set another "
                                        "folder\n"},
        // The same tool with other words chooses another set.
        OtherSetCase{"sameToolWithOtherWords", Cut::someAdded,
                     {"parakeetset", "--object-vocabulary", "--write-set", "m"},
                     "parakeetset: m already holds parakeet-tdt-0.6b-v3: a parakeetset --write-set that was cut short "
                     "had added demo.wav of its set, and this one has added the rest, so m now holds that set whole; "
                     "give --write-set another folder\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// The rest of a killed write that the folder can no longer take (the user has since put a file
// of that name there) is named, with what to do, and nothing is changed.
TEST_F(SetWriteTest, aRestTheFolderCannotTakeIsNamedWithWhatToDo) {
    REQUIRE_TOOLS("vadrun");
    REQUIRE_FAULT_INJECTION();
    const fs::path folder = home.path() / "m";
    killAWriteOnceCut(home.path(), {"vadrun", "--write-set", "m"}, Cut::someAdded);
    ASSERT_TRUE(fs::exists(folder / "demo.wav"));
    testsupport::writeFile(folder / "silero-vad", "mine");
    std::string leftover;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().filename().string().starts_with(".m.")) leftover = "m/" + entry.path().filename().string();
    }
    const auto before = folderContent(home.path());
    const ToolRun refused = runTool("vadrun", {"--write-set", "m"}, home.path());
    EXPECT_EQ(refused.exitStatus, 1);
    EXPECT_EQ(refused.errors, "vadrun: " + leftover + " holds the rest of an addition to m that was cut short, which m "
                              "cannot take: it already holds silero-vad: give --write-set another folder, or remove " +
                              leftover + " first\n");
    EXPECT_EQ(folderContent(home.path()), before);
}

// A vadrun write into "m" that leaves aside the hidden folder `shown` names (as the line names
// it, `leftAside` under the home): it adds its set all the same and names that folder in a line
// of its own on standard error, with why and what to do, and changes nothing in it.
void expectWrittenTellingLeftAside(const fs::path& home, const fs::path& leftAside, const std::string& shown,
                                   const std::string& why) {
    const auto before = folderContent(leftAside);
    const ToolRun written = runTool("vadrun", {"--write-set", "m"}, home);
    EXPECT_EQ(written.exitStatus, 0) << written.errors;
    EXPECT_EQ(written.errors, "vadrun: left " + shown + " as it is: it " + why + "\n");
    EXPECT_EQ(written.output, "wrote m/silero-vad\nwrote m/demo.wav\ntry: vadrun --models m m/demo.wav\n");
    EXPECT_EQ(folderContent(leftAside), before);
}

TEST_F(SetWriteTest, aHolderShapedFolderNotProvablyAWritesIsNamedAndLeftAsItIs) {
    REQUIRE_TOOLS("vadrun");
    testsupport::writeFile(home.path() / "m" / ".m.Ab3dE9" / "notes.txt", "mine");
    expectWrittenTellingLeftAside(home.path(), home.path() / "m" / ".m.Ab3dE9", "m/.m.Ab3dE9",
                                  "is shaped like what a cut-short --write-set to m leaves, but it is not provably one "
                                  "that this user's --write-set to m left; remove it if nothing in it is needed");
}

// The hidden folder under `home` (not in "m") that holds a set written whole.
fs::path wholeRestBeside(const fs::path& home) {
    for (const auto& entry : fs::directory_iterator(home)) {
        if (entry.path().filename().string().starts_with(".m.") && fs::exists(entry.path() / "finished") &&
            fs::exists(entry.path() / "group")) {
            return entry.path();
        }
    }
    return {};
}

// A write into a new folder killed once its set is whole, beside that folder; then the folder
// becomes a link to a folder on another file system, which a rename cannot reach: the next write
// adds its set there and names the rest it leaves aside, with the advice to remove it.
TEST_F(SetWriteTest, aRestTheFolderCanNoLongerTakeIsNamedWithWhatToDo) {
    REQUIRE_TOOLS("vadrun");
    REQUIRE_FAULT_INJECTION();
    const fs::path elsewhere = fs::path("/dev/shm") / ("sonalith-set-writing-" + std::to_string(::getpid()));
    struct stat here {}, there {};
    if (::stat("/dev/shm", &there) != 0 || ::stat(home.path().c_str(), &here) != 0 || here.st_dev == there.st_dev) {
        GTEST_SKIP() << "needs /dev/shm on another file system than the test folder";
    }
    fs::path rest;
    for (unsigned when = 1; rest.empty(); ++when) {
        ASSERT_LT(when, 40u) << "no kill leaves the set whole beside the folder";
        for (const auto& entry : fs::directory_iterator(home.path())) fs::remove_all(entry.path());
        runWithFaultInjected({"vadrun", "--write-set", "m"}, "renameat2", "signal=KILL", when, home.path());
        if (!fs::exists(home.path() / "m")) rest = wholeRestBeside(home.path());
    }
    fs::remove_all(elsewhere);
    fs::create_directory(elsewhere);
    fs::create_symlink(elsewhere, home.path() / "m");
    expectWrittenTellingLeftAside(home.path(), rest, "./" + rest.filename().string(),
                                  "holds the rest of a --write-set to m that was cut short, which m can no longer take "
                                  "(m is on another file system now); remove it");
    const auto addedThere = folderContent(elsewhere);
    fs::remove_all(elsewhere);
    EXPECT_EQ(addedThere.count("demo.wav"), 1u);
}

struct PlaceCase {
    const char* name;
    std::map<std::string, std::string> files;  // laid in the home first ("m/": an empty folder)
    std::string folder;                        // given to --write-set
    std::string link;                          // when set, a link at `folder` leading here
};

void PrintTo(const PlaceCase& c, std::ostream* out) { *out << c.name; }

class SetWritePlaceTest : public SetWriteTest, public ::testing::WithParamInterface<PlaceCase> {};

// The set joins what the folder holds, and the command it prints runs it.
TEST_P(SetWritePlaceTest, theWholeSetJoinsWhatIsThere) {
    const PlaceCase& c = GetParam();
    REQUIRE_TOOLS("vadrun");
    for (const auto& [path, content] : c.files) {
        if (path.ends_with("/")) {
            fs::create_directories(home.path() / path);
        } else {
            testsupport::writeFile(home.path() / path, content);
        }
    }
    if (!c.link.empty()) fs::create_symlink(c.link, home.path() / c.folder);
    const auto before = folderContent(home.path());
    const ToolRun written = runTool("vadrun", {"--write-set", c.folder}, home.path());
    ASSERT_EQ(written.exitStatus, 0) << written.errors;
    EXPECT_EQ(written.output, "wrote " + c.folder + "/silero-vad\nwrote " + c.folder + "/demo.wav\ntry: vadrun --models " +
                                  c.folder + " " + c.folder + "/demo.wav\n");
    auto after = folderContent(home.path());
    for (const auto& [path, content] : before) {
        EXPECT_EQ(after[path], content) << path;
    }
    expectNoTemporaryLeft(home.path());
    EXPECT_EQ(runTool("vadrun", {"--models", c.folder, c.folder + "/demo.wav"}, home.path()).exitStatus, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Places, SetWritePlaceTest,
    ::testing::Values(PlaceCase{"aNewFolderInNewFolders", {}, "a/b/m", ""},
                      PlaceCase{"anEmptyFolder", {{"m/", ""}}, "m", ""},
                      PlaceCase{"aFolderOfOtherThings", {{"m/notes.txt", "mine"}, {"m/other/model.bin", "weights"}}, "m", ""},
                      PlaceCase{"aLinkToAFolder", {{"real/notes.txt", "mine"}}, "m", "real"}),
    [](const auto& info) { return std::string(info.param.name); });

// A folder whose name holds a line break once printed "wrote m" and a second line of the name's
// own choosing: each path stays on its line, and the command to try stays one line that a shell
// reads back as the folder's name.
TEST_F(SetWriteTest, aLineBreakInTheFolderNameStaysInItsLine) {
    REQUIRE_TOOLS("vadrun");
    const std::string folder = "m\nwrote /etc";
    const ToolRun written = runTool("vadrun", {"--write-set", folder}, home.path());
    ASSERT_EQ(written.exitStatus, 0) << written.errors;
    EXPECT_EQ(written.output, "wrote m\\x0Awrote /etc/silero-vad\nwrote m\\x0Awrote /etc/demo.wav\n"
                              "try: vadrun --models $'m\\x0Awrote /etc' $'m\\x0Awrote /etc/demo.wav'\n");
    EXPECT_TRUE(fs::exists(home.path() / folder / "demo.wav"));
    const std::string tryLine = written.output.substr(written.output.rfind("try: vadrun") + 11);
    const ToolRun tried = runProgram("/bin/bash", {"-c", toolPath("vadrun").string() + tryLine}, home.path());
    EXPECT_EQ(tried.exitStatus, 0) << tried.errors;
}

struct CutShortCase {
    const char* name;
    std::map<std::string, std::string> files;  // laid in the home first
};

void PrintTo(const CutShortCase& c, std::ostream* out) { *out << c.name; }

class SetWriteCutShortTest : public SetWriteTest, public ::testing::WithParamInterface<CutShortCase> {};

// A write that a full disk cuts short (here the file-size limit) fails the tool naming the file
// where it was going (not in the temporary folders it was written in, which are gone), and leaves
// the folder as it was, with nothing beside it: never a set half of one kind.
TEST_P(SetWriteCutShortTest, leavesTheFolderAsItWas) {
    REQUIRE_TOOLS("parakeetset");
    for (const auto& [path, content] : GetParam().files) testsupport::writeFile(home.path() / path, content);
    const auto before = folderContent(home.path());
    ToolRun written;
    {
        const testsupport::ScopedFileSizeLimit limit(1 << 20);
        written = runTool("parakeetset", {"--write-set", "c", "--real-size", "--encoder-blocks", "1"}, home.path());
    }
    EXPECT_EQ(written.exitStatus, 1);
    EXPECT_EQ(written.errors, "parakeetset: filesystem error: cannot write the file: File too large "
                              "[c/parakeet-tdt-0.6b-v3/Preprocessor.mlmodelc/weights/weight.bin]\n");
    EXPECT_EQ(written.output, "");
    EXPECT_EQ(folderContent(home.path()), before);
}

INSTANTIATE_TEST_SUITE_P(Places, SetWriteCutShortTest,
                         ::testing::Values(CutShortCase{"aNewFolder", {}},
                                           CutShortCase{"aFolderOfOtherThings", {{"c/notes.txt", "mine"}}}),
                         [](const auto& info) { return std::string(info.param.name); });

struct FailedStepCase {
    const char* name;
    bool isFolderThere;
    std::set<std::string> errors;
};

void PrintTo(const FailedStepCase& c, std::ostream* out) { *out << c.name; }

class SetWriteFailedStepTest : public SetWriteTest, public ::testing::WithParamInterface<FailedStepCase> {};

// A step that the system refuses (each rename of the write in turn, refused as a read-only disk
// would refuse it) fails the tool naming where the set was going, never one of the hidden
// temporaries the write works in, which are gone by then, and leaves the folder as it was.
TEST_P(SetWriteFailedStepTest, namesWhereTheSetWasGoing) {
    const FailedStepCase& c = GetParam();
    REQUIRE_TOOLS("vadrun");
    REQUIRE_FAULT_INJECTION();
    std::set<std::string> errors;
    for (const char* syscall : {"rename", "renameat2"}) {
        fs::remove_all(home.path() / "m");
        if (c.isFolderThere) fs::create_directory(home.path() / "m");
        const auto before = folderContent(home.path());
        for (unsigned when = 1;; ++when) {
            ASSERT_LT(when, 20u) << syscall << " fails every time";
            const ToolRun run = runWithFaultInjected({"vadrun", "--write-set", "m"}, syscall, "error=EACCES", when, home.path());
            if (run.exitStatus == 0) break;
            ASSERT_EQ(run.exitStatus, 1) << syscall << " " << when << ": " << run.errors;
            errors.insert(run.errors);
            EXPECT_EQ(folderContent(home.path()), before) << run.errors;
        }
    }
    EXPECT_EQ(errors, c.errors);
}

const std::string kRefused = "vadrun: filesystem error: ";
const std::string kBundleRefused = kRefused + "cannot move the folder into place: Permission denied "
                                              "[m/silero-vad/silero-vad-unified-256ms-v6.2.1.mlmodelc]\n";
const std::string kDemoRefused = kRefused + "cannot move the file into place: Permission denied [m/demo.wav]\n";
const std::string kGroupRefused = kRefused + "cannot add to the folder: Permission denied [m]\n";

INSTANTIATE_TEST_SUITE_P(
    Places, SetWriteFailedStepTest,
    ::testing::Values(
        // The temporary folder is made beside a folder not there yet, and inside one that is.
        FailedStepCase{"aNewFolder", false,
                       {kRefused + "cannot create a temporary folder: Permission denied [.]\n", kBundleRefused,
                        kDemoRefused, kGroupRefused, kRefused + "cannot move the folder into place: Permission denied [m]\n"}},
        FailedStepCase{"anEmptyFolder", true,
                       {kRefused + "cannot create a temporary folder: Permission denied [m]\n", kBundleRefused,
                        kDemoRefused, kGroupRefused,
                        kRefused + "cannot move the entry into the folder: Permission denied [m/demo.wav]\n",
                        kRefused + "cannot move the entry into the folder: Permission denied [m/silero-vad]\n"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sonalith::tooltest::setwriting
