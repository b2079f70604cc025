#pragma once

#include <filesystem>
#include <map>
#include <string>

namespace kest::testing {

// The outcome of one run of a program fed a whole standard input.
struct ProgramRun {
    std::string output;  // everything written to standard output
    int exitStatus = -1;  // the exit status, or -1 when the program did not exit normally
};

// Runs `program` with `input` on its standard input (closed afterwards) and the extra
// environment variables `environment`, and waits for it to end. Standard error is discarded.
ProgramRun runProgram(const std::filesystem::path& program, const std::string& input,
                      const std::map<std::string, std::string>& environment);

}  // namespace kest::testing
