#pragma once

#include <filesystem>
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

// Runs tool `name` with `arguments` in `workingDirectory`, with HOME set to it (so no cache of
// the user's is read or written) and standard input closed, and waits for it to end. With
// `standardOutput`, that file is opened for writing as the tool's standard output instead.
ToolRun runTool(const std::string& name, const std::vector<std::string>& arguments,
                const std::filesystem::path& workingDirectory, const char* standardOutput = nullptr);

// The same for any `program` (a path, or a name looked up on PATH).
ToolRun runProgram(const std::string& program, const std::vector<std::string>& arguments,
                   const std::filesystem::path& workingDirectory, const char* standardOutput = nullptr);

}  // namespace sonalith::tooltest
