// The one way the tools write a set, on its own: what a failed write tells the user.
#include "common/SetWriting.hpp"

#include "Support/TestFiles.hpp"
#include "common/ToolOptions.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <new>
#include <stdexcept>

namespace sonalith::tools {
namespace {

namespace fs = std::filesystem;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

const ToolSpec& writingTool() {
    static const ToolSpec tool{.name = "sample", .usages = {"--write-set DIR"}, .options = {writeSetOption("and a demo")}};
    return tool;
}

CommandLine writeSetLine(const fs::path& folder) { return CommandLine(writingTool(), {"--write-set", folder.string()}); }

// A writer's error of another kind than a file system error (or one that wraps such an error's
// words) names the place where the set was going, not the temporary folder it was written in,
// which is gone by then; and the folder is left as it was.
TEST(SetWriting, aFailureOfAnotherKindNamesWhereTheSetWasGoing) {
    testsupport::TemporaryDirectory home;
    const fs::path folder = home.path() / "m";
    testsupport::writeFile(folder / "notes.txt", "mine");
    const auto before = testsupport::folderContent(home.path());
    EXPECT_THAT([&] {
        writeSetInto(writeSetLine(folder), {}, [](const fs::path& set) -> std::vector<fs::path> {
            throw std::runtime_error("cannot make the demo: " + (set / "demo.wav").string() + " is cut short");
        });
    }, ThrowsMessage<std::runtime_error>(StrEq("cannot make the demo: " + (folder / "demo.wav").string() + " is cut short")));
    EXPECT_EQ(testsupport::folderContent(home.path()), before);
}

// One that names no path keeps its kind, so that the tool words it as that kind ("out of memory").
TEST(SetWriting, aFailureNamingNoPathKeepsItsKind) {
    testsupport::TemporaryDirectory home;
    EXPECT_THROW(writeSetInto(writeSetLine(home.path() / "m"), {},
                              [](const fs::path&) -> std::vector<fs::path> { throw std::bad_alloc(); }),
                 std::bad_alloc);
}

}  // namespace
}  // namespace sonalith::tools
