// The one way the tools write a set, on its own: what a failed or refused write tells the user.
#include "common/SetWriting.hpp"

#include "Platform/Base/AtomicFileWrite.hpp"
#include "Support/GuardedCall.hpp"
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

// A set of a model and a demo, the model the same in every set.
SetFill modelAndDemo(std::string demo) {
    return [demo](const fs::path& set) {
        writeNewFile(set / "model.bin", "weights");
        writeNewFile(set / "demo.wav", demo);
        return std::vector<fs::path>{set / "model.bin", set / "demo.wav"};
    };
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
    const CommandLine killedWrite(toolNamed(c.tool), {"--write-set", folder.string()});
    for (unsigned step = 1; !fs::exists(folder / "demo.wav") || fs::exists(folder / "model.bin"); ++step) {
        ASSERT_LT(step, 40u) << "no kill leaves the demo in and the model out";
        fs::remove_all(folder);
        fs::create_directory(folder);
        testsupport::outcomeKilledAtStep(step, [&] { writeSetInto(killedWrite, modelAndDemo("their demo")); });
    }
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

}  // namespace
}  // namespace sonalith::tools
