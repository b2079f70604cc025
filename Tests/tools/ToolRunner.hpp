#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

namespace sonalith::tooltest {

// What one run of a tool left behind.
struct ToolRun {
    std::string output;  // standard output
    std::string errors;  // standard error
    int exitStatus = -1;  // -1 when the tool did not exit normally
};

// The path of tool `name` in the build.
std::filesystem::path toolPath(const std::string& name);

// A tool is left out of a build that lacks the libraries it needs, and its tests then skip. The
// CI build makes every tool, so there a missing tool is a failure: it would otherwise hide
// every test of that tool behind a skip.
bool isEveryToolRequired();

// The first of `names` that is not built, or "" when every one is.
std::string firstMissingTool(std::initializer_list<std::string> names);

// Runs tool `name` with `arguments` in `workingDirectory`, with HOME set to it (so no cache of
// the user's is read or written) and standard input closed, and waits for it to end. With
// `standardOutput`, that file is opened for writing as the tool's standard output instead.
ToolRun runTool(const std::string& name, const std::vector<std::string>& arguments,
                const std::filesystem::path& workingDirectory, const char* standardOutput = nullptr);

// The same for any `program` (a path, or a name looked up on PATH).
ToolRun runProgram(const std::string& program, const std::vector<std::string>& arguments,
                   const std::filesystem::path& workingDirectory, const char* standardOutput = nullptr);

}  // namespace sonalith::tooltest

// Ends the running test when a tool it runs is not built: failed where every tool is required,
// skipped elsewhere. A macro, as only the test's own function can return from the test.
#define REQUIRE_TOOLS(...)                                                                  \
    do {                                                                                    \
        const std::string missingTool = ::sonalith::tooltest::firstMissingTool({__VA_ARGS__}); \
        if (missingTool.empty()) break;                                                     \
        if (::sonalith::tooltest::isEveryToolRequired()) {                                  \
            GTEST_FAIL() << missingTool << " is not built here";                            \
        }                                                                                   \
        GTEST_SKIP() << missingTool << " is not built here";                                \
    } while (false)
