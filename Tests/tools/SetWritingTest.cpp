// The one way the tools write a set, on its own: what a failed or refused write tells the user.
#include "common/SetWriting.hpp"

#include "Platform/Base/AtomicFileWrite.hpp"
#include "Platform/Base/StepHook.hpp"
#include "Support/GuardedCall.hpp"
#include "Support/StandardStreamCapture.hpp"
#include "Support/TestFiles.hpp"
#include "common/ToolOptions.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <new>
#include <stdexcept>

namespace sonalith::tools {
namespace {

namespace fs = std::filesystem;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

// A tool named `name` that writes a set.
const ToolSpec& toolNamed(const std::string& name) {
    static std::map<std::string, ToolSpec> tools;
    return tools
        .try_emplace(name, ToolSpec{.name = name, .usages = {"--write-set DIR"}, .options = {writeSetOption("and a demo")}})
        .first->second;
}

CommandLine writeSetLine(const fs::path& folder) { return CommandLine(toolNamed("sample"), {"--write-set", folder.string()}); }

// A writer's error of another kind than a file system error (or one that wraps such an error's
// words) names the place where the set was going, not the temporary folder it was written in,
// which is gone by then; and the folder is left as it was.
TEST(SetWriting, aFailureOfAnotherKindNamesWhereTheSetWasGoing) {
    testsupport::TemporaryDirectory home;
    const fs::path folder = home.path() / "m";
    testsupport::writeFile(folder / "notes.txt", "mine");
    const auto before = testsupport::folderContent(home.path());
    EXPECT_THAT([&] {
        writeSetInto(writeSetLine(folder), [](const fs::path& set) -> std::vector<fs::path> {
            throw std::runtime_error("cannot make the demo: " + (set / "demo.wav").string() + " is cut short");
        });
    }, ThrowsMessage<std::runtime_error>(StrEq("cannot make the demo: " + (folder / "demo.wav").string() + " is cut short")));
    EXPECT_EQ(testsupport::folderContent(home.path()), before);
}

// One that names no path keeps its kind, so that the tool words it as that kind ("out of memory").
TEST(SetWriting, aFailureNamingNoPathKeepsItsKind) {
    testsupport::TemporaryDirectory home;
    EXPECT_THROW(writeSetInto(writeSetLine(home.path() / "m"),
                              [](const fs::path&) -> std::vector<fs::path> { throw std::bad_alloc(); }),
                 std::bad_alloc);
}

// A set of a model and a demo, the model the same in every set unless told.
SetFill modelAndDemo(std::string demo, std::string weights = "weights") {
    return [demo, weights](const fs::path& set) {
        writeNewFile(set / "model.bin", weights);
        writeNewFile(set / "demo.wav", demo);
        return std::vector<fs::path>{set / "model.bin", set / "demo.wav"};
    };
}

// Writes `fill`'s set as the tool `tool` does, which must print that it wrote each path.
void writeSetSaying(const std::string& tool, const fs::path& folder, const SetFill& fill) {
    const std::string printed = testing::captureStandardStreams([&] {
        writeSetInto(CommandLine(toolNamed(tool), {"--write-set", folder.string()}), fill);
    }).standardOutput;
    const std::string told = "wrote " + (folder / "model.bin").string() + "\nwrote " + (folder / "demo.wav").string() + "\n";
    if (printed != told) throw std::runtime_error("printed " + printed);
}

// Two writes of sets that share demo.wav and differ in their models: one is held in a process of
// its own once it has moved the demo in, and the other runs meanwhile. Each write that returns,
// having said what it wrote, leaves its set whole in the folder: the held one never takes back a
// demo the other counted as written, as the other waits until the held one is done.
TEST(SetWriting, twoWritesOfSetsSharingAnEntryEachLeaveTheSetTheyWroteWhole) {
    testsupport::TemporaryDirectory home;
    const fs::path folder = home.path() / "m";
    fs::create_directory(folder);
    testsupport::ChildCall held([&] {
        setStepHook(testsupport::onceAt(
            [&] { return fs::exists(folder / "demo.wav") && !fs::exists(folder / "model.bin"); }, testsupport::stopHere));
        writeSetSaying("first", folder, modelAndDemo("demo", "first weights"));
    });
    ASSERT_TRUE(held.waitUntilStopped());
    testsupport::ChildCall other([&] { writeSetSaying("second", folder, modelAndDemo("demo", "second weights")); });
    other.waitUntilEndedOrWaitingForALock();
    held.letGo();
    EXPECT_EQ(held.outcome(), "returned");
    EXPECT_EQ(other.outcome(), folder.string() + " already holds model.bin: it belongs to what " + folder.string() +
                                   " holds and differs from this set's; give --write-set another folder");
    EXPECT_EQ(testsupport::folderContent(folder),
              (std::map<std::string, std::string>{{"demo.wav", "demo"}, {"model.bin", "first weights"}}));
}

// Kills a write of `tool`'s set into `folder` once it has moved its demo in but not its model.
void killOnceTheDemoIsIn(const std::string& tool, const fs::path& folder) {
    const CommandLine killedWrite(toolNamed(tool), {"--write-set", folder.string()});
    for (unsigned step = 1; !fs::exists(folder / "demo.wav") || fs::exists(folder / "model.bin"); ++step) {
        ASSERT_LT(step, 40u) << "no kill leaves the demo in and the model out";
        fs::remove_all(folder);
        fs::create_directory(folder);
        testsupport::outcomeKilledAtStep(step, [&] { writeSetInto(killedWrite, modelAndDemo("their demo")); });
    }
}

struct CutShortToolCase {
    const char* tool;
    const char* article;
};

void PrintTo(const CutShortToolCase& c, std::ostream* out) { *out << c.tool; }

class SetWritingCutShortTest : public ::testing::TestWithParam<CutShortToolCase> {};

// Another tool's write, killed once it has moved its demo in but not its model, is finished by
// the next write, which is then refused for the demo it makes itself: the refusal says whose set
// is now whole, with the article that tool's name takes, and names only what that write had added
// itself, not its whole set.
TEST_P(SetWritingCutShortTest, saysWhoseSetItFinishedAndWhatThatWriteHadAdded) {
    const CutShortToolCase& c = GetParam();
    testsupport::TemporaryDirectory home;
    const fs::path folder = home.path() / "m";
    killOnceTheDemoIsIn(c.tool, folder);
    EXPECT_THAT([&] { writeSetInto(writeSetLine(folder), modelAndDemo("my demo")); },
                ThrowsMessage<std::runtime_error>(StrEq(
                    folder.string() + " already holds demo.wav: " + c.article + " " + c.tool +
                    " --write-set that was cut short had added demo.wav of its set, and this one has added the rest, "
                    "so " + folder.string() + " now holds that set whole; give --write-set another folder")));
}

INSTANTIATE_TEST_SUITE_P(Tools, SetWritingCutShortTest,
                         ::testing::Values(CutShortToolCase{"offlinerun", "an"}, CutShortToolCase{"parakeetset", "a"},
                                           CutShortToolCase{"lseend", "an"}),
                         [](const auto& info) { return std::string(info.param.tool); });

// What the folder holds at demo.wav, which the sample tool's write, of another demo, meets.
struct HeldDemoCase {
    const char* name;
    std::function<void(const fs::path& folder)> layOut;
    std::string demo;  // what the folder then holds at demo.wav
};

void PrintTo(const HeldDemoCase& c, std::ostream* out) { *out << c.name; }

class SetWritingHeldDemoTest : public ::testing::TestWithParam<HeldDemoCase> {};

// The demo of another tool's set, or the user's own saved over that of a cut-short write of
// another tool, which this write has made whole but for it: the refusal says that the demo is part
// of what the folder holds and differs from the set's, advises another folder and never removing
// it, and never says that the cut-short write's set is whole. The demo is left as it is.
TEST_P(SetWritingHeldDemoTest, isToldAsPartOfWhatTheFolderHolds) {
    testsupport::TemporaryDirectory home;
    const fs::path folder = home.path() / "m";
    GetParam().layOut(folder);
    EXPECT_THAT([&] { writeSetInto(writeSetLine(folder), modelAndDemo("my demo")); },
                ThrowsMessage<std::runtime_error>(StrEq(folder.string() + " already holds demo.wav: it belongs to what " +
                                                        folder.string() + " holds and differs from this set's; give "
                                                        "--write-set another folder")));
    EXPECT_EQ(testsupport::readFile(folder / "demo.wav"), GetParam().demo);
}

INSTANTIATE_TEST_SUITE_P(
    Demos, SetWritingHeldDemoTest,
    ::testing::Values(HeldDemoCase{"anotherToolsSet",
                                   [](const fs::path& folder) {
                                       writeSetSaying("offlinerun", folder, modelAndDemo("their demo"));
                                   },
                                   "their demo"},
                      HeldDemoCase{"theUsersOwnSavedOverACutShortSets",
                                   [](const fs::path& folder) {
                                       killOnceTheDemoIsIn("offlinerun", folder);
                                       testsupport::writeFile(folder / "demo.wav", "my own recording");
                                   },
                                   "my own recording"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sonalith::tools
