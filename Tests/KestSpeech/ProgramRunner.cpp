/*
 * Starts a program with posix_spawn, joining its standard input and output to pipes and setting
 * standard error as StandardErrorMode asks. The environment is the test process's own, with the
 * given overrides. runProgram writes the whole input and reads all output in one poll loop, then
 * reaps the child. LineSession keeps the pipes open and trades one line at a time, holding
 * read-ahead bytes in pending_ between calls. Both end by closing the pipes and calling waitpid,
 * which turns any abnormal exit into -1.
 */
#include "ProgramRunner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <stdexcept>
#include <vector>

extern char** environ;

namespace kest::testing {
namespace {

// Copies each inherited variable whose name is not in extra, then appends extra, so each override
// appears once. An entry without '=' uses its whole text as the name, because find returns npos.
std::vector<std::string> mergedEnvironment(const std::map<std::string, std::string>& extra) {
    std::vector<std::string> entries;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        if (!extra.contains(name)) entries.push_back(entry);
    }
    for (const auto& [name, value] : extra) entries.push_back(name + "=" + value);
    return entries;
}

// Parent-side pipe ends: input reaches the child's standard input, and output carries its standard
// output. The caller must close both.
struct Spawned {
    pid_t pid;
    int input;
    int output;
};

Spawned spawnWithPipes(const std::filesystem::path& program, const std::map<std::string, std::string>& environment,
                       StandardErrorMode standardError = StandardErrorMode::discarded) {
    // The program may stop reading before all input is written; that must not kill the test.
    std::signal(SIGPIPE, SIG_IGN);
    int toChild[2], fromChild[2];
    // O_CLOEXEC keeps every pipe end out of the child except the copies dup2 makes as descriptors
    // 0 and 1. The child therefore holds no write end of its own input and sees end of file once
    // the parent closes it.
    if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], STDOUT_FILENO);
    // These stay -1 unless the mode is brokenPipe; the close after the spawn uses that to decide
    // whether there is a write end to drop.
    int errorPipe[2] = {-1, -1};
    switch (standardError) {
    case StandardErrorMode::discarded:
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        break;
    case StandardErrorMode::closed: posix_spawn_file_actions_addclose(&actions, STDERR_FILENO); break;
    case StandardErrorMode::brokenPipe:
        // The read end is closed before the spawn, so the child's descriptor 2 has no reader from
        // its first write onward.
        if (::pipe2(errorPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        ::close(errorPipe[0]);  // gone before the program starts
        posix_spawn_file_actions_adddup2(&actions, errorPipe[1], STDERR_FILENO);
        break;
    }

    // The strings in envEntries must outlive posix_spawn, because envp points into them.
    const auto envEntries = mergedEnvironment(environment);
    std::vector<char*> envp;
    for (const auto& entry : envEntries) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    const std::string path = program.string();
    // argv holds only the program path as argv[0]; no arguments are passed.
    char* argv[] = {const_cast<char*>(path.c_str()), nullptr};

    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops its copies of the child-side ends. If fromChild[1] stayed open here, reads
    // would never see end of file after the child exits.
    if (errorPipe[1] >= 0) ::close(errorPipe[1]);
    ::close(toChild[0]);
    ::close(fromChild[1]);
    if (spawned != 0) throw std::runtime_error("cannot start " + path);
    return Spawned{pid, toChild[1], fromChild[0]};
}

// Returns the exit code (0 to 255) for a normal exit and -1 otherwise, for example when a signal
// ended the child.
int waitForExit(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

LineSession::LineSession(const std::filesystem::path& program, const std::map<std::string, std::string>& environment) {
    // Standard error takes the default here, so a session always discards it.
    const Spawned spawned = spawnWithPipes(program, environment);
    pid_ = spawned.pid;
    input_ = spawned.input;
    output_ = spawned.output;
}

LineSession::~LineSession() {
    // pid_ is positive only between construction and finish, which resets it, so finish runs at
    // most once.
    if (pid_ > 0) finish();
}

std::string LineSession::exchange(const std::string& line) {
    const std::string framed = line + "\n";
    size_t written = 0;
    // A failed write stops the loop without reporting it; the reads below then decide the result.
    while (written < framed.size()) {
        const ssize_t n = ::write(input_, framed.data() + written, framed.size() - written);
        if (n <= 0) break;
        written += static_cast<size_t>(n);
    }
    for (;;) {
        // Bytes after the first line feed stay in pending_, so a read that brings in two replies
        // serves the next call too.
        if (const size_t end = pending_.find('\n'); end != std::string::npos) {
            std::string reply = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            return reply;
        }
        pollfd fd{output_, POLLIN, 0};
        // Each wait lasts at most 60,000 ms; a timeout or poll error gives an empty reply, the
        // same as end of file.
        if (::poll(&fd, 1, 60'000) <= 0) return "";
        char chunk[65536];
        const ssize_t n = ::read(output_, chunk, sizeof chunk);
        if (n <= 0) return "";
        pending_.append(chunk, static_cast<size_t>(n));
    }
}

int LineSession::finish() {
    ::close(input_);
    ::close(output_);
    // Closing input gives the child end of file, and closing output first means a child still
    // writing meets a closed pipe instead of blocking while this call waits.
    const int status = waitForExit(pid_);
    pid_ = -1;
    return status;
}

ProgramRun runProgram(const std::filesystem::path& program, const std::string& input,
                      const std::map<std::string, std::string>& environment, StandardErrorMode standardError) {
    const Spawned spawned = spawnWithPipes(program, environment, standardError);
    const pid_t pid = spawned.pid;
    const int outFd = spawned.output;

    // Feed and drain together, so neither side blocks on a full pipe.
    ProgramRun run;
    size_t written = 0;
    int inFd = spawned.input;
    // Empty input is closed at once so the child sees end of file immediately; -1 marks the input
    // as finished for the loop.
    if (input.empty()) {
        ::close(inFd);
        inFd = -1;
    }
    ::fcntl(outFd, F_SETFL, O_NONBLOCK);
    if (inFd >= 0) ::fcntl(inFd, F_SETFL, O_NONBLOCK);
    for (;;) {
        pollfd fds[2] = {{outFd, POLLIN, 0}, {inFd, POLLOUT, 0}};
        // Only the output entry is polled once input is done. A 60-second timeout or a poll error
        // ends the loop and keeps what was read so far.
        if (::poll(fds, inFd >= 0 ? 2 : 1, 60'000) <= 0) break;
        if (fds[0].revents) {
            char chunk[65536];
            const ssize_t n = ::read(outFd, chunk, sizeof chunk);
            if (n > 0) {
                run.output.append(chunk, static_cast<size_t>(n));
            } else if (n == 0 || errno != EAGAIN) {
                break;
            }
        }
        if (inFd >= 0 && fds[1].revents) {
            const ssize_t n = ::write(inFd, input.data() + written, input.size() - written);
            if (n > 0) written += static_cast<size_t>(n);
            // A write error other than EAGAIN marks all input as sent, so the descriptor is closed
            // below and the loop only drains output.
            if (n < 0 && errno != EAGAIN) written = input.size();  // the program stopped reading
            if (written == input.size()) {
                ::close(inFd);
                inFd = -1;
            }
        }
    }
    // Input can still be open here if the loop ended on a timeout or on output end of file before
    // everything was written.
    if (inFd >= 0) ::close(inFd);
    ::close(outFd);
    run.exitStatus = waitForExit(pid);
    return run;
}

}  // namespace kest::testing
