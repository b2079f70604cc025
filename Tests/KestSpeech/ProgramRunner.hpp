#pragma once

#include <filesystem>
#include <map>
#include <string>

namespace kest::testing {

// The one error text the program replies with when dictation fails.
inline const std::string serviceErrorText =
    "Local dictation could not finish. Check the model and available memory.";

// What the program finds on its standard error descriptor.
enum class StandardErrorMode {
    discarded,   // /dev/null
    closed,      // no descriptor 2 at all
    brokenPipe,  // a pipe whose reader has gone: every write fails with EPIPE
};

// The outcome of one run of a program fed a whole standard input.
struct ProgramRun {
    std::string output;  // everything written to standard output
    int exitStatus = -1;  // the exit status, or -1 when the program did not exit normally
};

// Runs `program` with `input` on its standard input (closed afterwards) and the extra
// environment variables `environment`, and waits for it to end. Standard error is discarded
// unless `standardError` says otherwise.
ProgramRun runProgram(const std::filesystem::path& program, const std::string& input,
                      const std::map<std::string, std::string>& environment,
                      StandardErrorMode standardError = StandardErrorMode::discarded);

// A running program spoken to one line at a time: each request line is written, then its
// reply line is read, so a test can change the world between requests.
class LineSession {
public:
    LineSession(const std::filesystem::path& program, const std::map<std::string, std::string>& environment);
    ~LineSession();
    LineSession(const LineSession&) = delete;
    LineSession& operator=(const LineSession&) = delete;

    // Writes `line` and a line feed, and returns the next output line without its line feed
    // (empty when the program ended or said nothing within a minute).
    std::string exchange(const std::string& line);

    // Closes standard input and returns the exit status (-1 when not a normal exit).
    int finish();

private:
    int pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    std::string pending_;
};

}  // namespace kest::testing
