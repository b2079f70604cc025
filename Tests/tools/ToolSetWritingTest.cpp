// Every tool's --write-set adds its set to the folder whole, beside what the folder holds: a
// folder that already holds a name of the set is refused and left byte for byte, whether that is
// a real set, a user's own file or another engine's tiny set; a write that fails part way leaves
// the folder as it was and nothing beside it.
#include "ToolRunner.hpp"

#include "Platform/Base/FolderAddition.hpp"
#include "Support/GuardedCall.hpp"
#include "Support/ScopedFileSizeLimit.hpp"
#include "Support/TestFiles.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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

const std::string kAnotherFolder = ": give --write-set another folder, or remove ";

INSTANTIATE_TEST_SUITE_P(
    Cases, SetWriteRefusalTest,
    ::testing::Values(
        // The README's service recipe points parakeetset at the service's Models folder.
        RefusalCase{"tinySetOverARealOne",
                    {{"Models/parakeet-tdt-0.6b-v3/Encoder.mlmodelc/weights/weight.bin", "real weights"},
                     {"Models/parakeet-tdt-0.6b-v3/parakeet_vocab.json", "[\"real\"]"}},
                    {},
                    {"parakeetset", "--write-set", "Models"},
                    "parakeetset: Models already holds parakeet-tdt-0.6b-v3" + kAnotherFolder + "it first\n"},
        RefusalCase{"realSizeOverATinySet",
                    {},
                    {{"parakeetset", "--write-set", "c"}},
                    {"parakeetset", "--write-set", "c", "--real-size", "--encoder-blocks", "1"},
                    "parakeetset: c already holds parakeet-tdt-0.6b-v3 and demo.wav" + kAnotherFolder + "them first\n"},
        RefusalCase{"theUsersOwnDemo",
                    {{"m/demo.wav", "my own recording"}},
                    {},
                    {"diarize", "--write-set", "m"},
                    "diarize: m already holds demo.wav" + kAnotherFolder + "it first\n"},
        RefusalCase{"cohereAfterParaformer",
                    {},
                    {{"offlinerun", "--engine", "paraformer", "--write-set", "d"}},
                    {"offlinerun", "--engine", "cohere", "--write-set", "d"},
                    "offlinerun: d already holds demo.wav and vocab.json" + kAnotherFolder + "them first\n"},
        RefusalCase{"multilingualAgainWithoutTheFusedModel",
                    {},
                    {{"multilingualrun", "--write-set", "m", "--fused", "b1"}},
                    {"multilingualrun", "--write-set", "m"},
                    "multilingualrun: m already holds decoder.mlmodelc, demo.wav, encoder.mlmodelc, joint.mlmodelc, "
                    "metadata.json and tokenizer.json" + kAnotherFolder + "them first\n"},
        RefusalCase{"anotherStreamingEngine",
                    {},
                    {{"streamrun", "--engine", "parakeet-eou-160ms", "--write-set", "m"}},
                    {"streamrun", "--engine", "nemotron-560ms", "--write-set", "m"},
                    "streamrun: m already holds demo.wav" + kAnotherFolder + "it first\n"},
        RefusalCase{"aSynthesisSetAgain",
                    {},
                    {{"styletts2say", "--write-set", "s"}},
                    {"styletts2say", "--write-set", "s"},
                    "styletts2say: s already holds styletts2, kokoro and reference.wav" + kAnotherFolder + "them first\n"}),
    [](const auto& info) { return std::string(info.param.name); });

class SetWriteTest : public ::testing::Test {
protected:
    testsupport::TemporaryDirectory home;
};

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

// The folder `vadrun --write-set` writes into `folder` as an addition killed at the first step
// after which `isCut` holds leaves it: a real write of the tool, added to the folder as the tool
// adds it, so that the kill falls between the very steps the tool's write takes.
void killAWriteOnceCut(const fs::path& home, const fs::path& folder, const std::function<bool()>& isCut) {
    ASSERT_EQ(runTool("vadrun", {"--write-set", "whole"}, home).exitStatus, 0);
    for (unsigned step = 1; !isCut(); ++step) {
        fs::remove_all(folder);
        fs::create_directory(folder);
        ASSERT_EQ(testsupport::outcomeKilledAtStep(step, [&] {
                      addEntriesToFolder(folder, "vadrun", {}, [&](const fs::path& set) {
                          fs::copy(home / "whole", set, fs::copy_options::recursive);
                      });
                  }),
                  testsupport::kKilledOutcome);
    }
    fs::remove_all(home / "whole");
}

// A write killed while it moved the set in leaves part of it; the tool that looks for the set
// then advises writing one, and the write it advises finishes the cut-short one and says so.
TEST_F(SetWriteTest, theWriteAdvisedAfterOneCutShortFinishesItAndSaysSo) {
    REQUIRE_TOOLS("vadrun");
    const fs::path folder = home.path() / "m";
    killAWriteOnceCut(home.path(), folder, [&] { return fs::exists(folder / "demo.wav"); });
    ASSERT_FALSE(fs::exists(folder / "silero-vad"));
    const ToolRun looked = runTool("vadrun", {"--models", "m", "m/demo.wav"}, home.path());
    EXPECT_EQ(looked.errors, "vadrun: no voice activity bundle silero-vad-unified-256ms-v6.2.1.mlmodelc in m: write a "
                             "tiny one with `vadrun --write-set m`\n");
    const ToolRun written = runTool("vadrun", {"--write-set", "m"}, home.path());
    EXPECT_EQ(written.exitStatus, 1);
    EXPECT_EQ(written.errors, "vadrun: m already holds silero-vad and demo.wav: an earlier --write-set that was cut "
                              "short had added them in part, and this one has added the rest; use them, or give "
                              "--write-set another folder\n");
    ASSERT_EQ(runTool("vadrun", {"--write-set", "whole"}, home.path()).exitStatus, 0);
    EXPECT_EQ(folderContent(folder), folderContent(home.path() / "whole"));
    EXPECT_EQ(runTool("vadrun", {"--models", "m", "m/demo.wav"}, home.path()).exitStatus, 0);
}

// The rest of a killed write that the folder can no longer take (the user has since put a file
// of that name there) is named, with what to do, and nothing is changed.
TEST_F(SetWriteTest, aRestTheFolderCannotTakeIsNamedWithWhatToDo) {
    REQUIRE_TOOLS("vadrun");
    const fs::path folder = home.path() / "m";
    killAWriteOnceCut(home.path(), folder, [&] { return fs::exists(folder / "demo.wav"); });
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

// `command` run under strace, which makes the `when`th call of `syscall` fail as `fault` says
// ("error=EACCES", "signal=KILL"): a real run of the tool, cut at one of its own steps.
ToolRun runWithFaultInjected(const Command& command, const std::string& syscall, const std::string& fault, unsigned when,
                             const fs::path& home) {
    Command words{"-f", "-qq", "-o", "/dev/null", "-e", "trace=" + syscall,
                  "-e", "inject=" + syscall + ":" + fault + ":when=" + std::to_string(when), toolPath(command.front())};
    words.insert(words.end(), command.begin() + 1, command.end());
    return runProgram("strace", words, home);
}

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
