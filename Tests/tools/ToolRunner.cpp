/*
 * Starts build tools and other programs as child processes and collects what they print.
 * runProgram sets up the child's standard input, output and error, its working directory and an
 * environment whose HOME is that directory. It then spawns the program, reads both output pipes
 * until they close, and only then reaps the child. runTool resolves a tool name under the build's
 * tool folder first, and firstMissingTool with isEveryToolRequired lets a test skip or fail when a
 * tool is not built.
 */
#include "ToolRunner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

extern char** environ;

namespace sonalith::tooltest {

namespace {

// Copies the parent's environment without HOME or any XDG_ variable and then appends one HOME, so
// the child sees exactly one HOME and no XDG folders of the user.
std::vector<std::string> environmentWithHome(const std::filesystem::path& home) {
    std::vector<std::string> entries;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        if (!text.starts_with("HOME=") && !text.starts_with("XDG_")) entries.push_back(text);
    }
    entries.push_back("HOME=" + home.string());
    return entries;
}

// Reads both pipes until both are closed, so neither side blocks on a full pipe. There is no
// time limit here: a slow tool on a busy machine must still be read whole, and a hung one is
// ended by the test runner's own timeout.
void drain(int outputFd, int errorFd, ToolRun& run) {
    pollfd fds[2] = {{outputFd, POLLIN, 0}, {errorFd, POLLIN, 0}};
    std::string* targets[2] = {&run.output, &run.errors};
    int open = 2;
    while (open > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("poll failed");
        }
        for (int i = 0; i < 2; ++i) {
            // A closed pipe has fd -1, which poll ignores. A hang-up with no data left makes read
            // return 0, and that closes the pipe below.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char chunk[65536];
            const ssize_t n = ::read(fds[i].fd, chunk, sizeof chunk);
            if (n > 0) {
                targets[i]->append(chunk, static_cast<size_t>(n));
                continue;
            }
            // End of file (0) or any read error other than EINTR closes that pipe. EINTR retries
            // at the next poll.
            if (n < 0 && errno == EINTR) continue;
            ::close(fds[i].fd);
            fds[i].fd = -1;
            --open;
        }
    }
    for (const pollfd& fd : fds) {
        if (fd.fd >= 0) ::close(fd.fd);
    }
}

}  // namespace

std::filesystem::path toolPath(const std::string& name) { return std::filesystem::path(SONALITH_TOOLS_DIRECTORY) / name; }

bool isEveryToolRequired() { return SONALITH_REQUIRE_EVERY_TOOL; }

std::string firstMissingTool(std::initializer_list<std::string> names) {
    for (const std::string& name : names) {
        if (!std::filesystem::exists(toolPath(name))) return name;
    }
    // REQUIRE_TOOLS takes the empty string to mean that nothing is missing.
    return "";
}

ToolRun runTool(const std::string& name, const std::vector<std::string>& arguments,
                const std::filesystem::path& workingDirectory, const char* standardOutput) {
    return runProgram(toolPath(name).string(), arguments, workingDirectory, standardOutput);
}

ToolRun runProgram(const std::string& program, const std::vector<std::string>& arguments,
                   const std::filesystem::path& workingDirectory, const char* standardOutput) {
    int output[2], errors[2];
    // O_CLOEXEC keeps these pipe ends out of the exec'd program. The dup2 copies onto descriptors
    // 1 and 2 do not carry the flag.
    if (::pipe2(output, O_CLOEXEC) != 0 || ::pipe2(errors, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (standardOutput != nullptr) {
        // Without O_CREAT or O_TRUNC the file must already exist and is written from its start.
        // The output pipe then gets nothing, so run.output stays empty.
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, standardOutput, O_WRONLY, 0);
    } else {
        posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    }
    posix_spawn_file_actions_adddup2(&actions, errors[1], STDERR_FILENO);
    // The directory change happens in the child before exec, so relative arguments resolve against
    // workingDirectory.
    posix_spawn_file_actions_addchdir_np(&actions, workingDirectory.c_str());

    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    const std::vector<std::string> environment = environmentWithHome(workingDirectory);
    std::vector<char*> envp;
    for (const std::string& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);

    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    // The parent's write ends must be closed before draining, or the pipes never reach end of file
    // and drain never returns.
    posix_spawn_file_actions_destroy(&actions);
    ::close(output[1]);
    ::close(errors[1]);
    if (spawned != 0) {
        ::close(output[0]);
        ::close(errors[0]);
        throw std::runtime_error("cannot start " + program);
    }
    ToolRun run;
    // Draining before waitpid matters: a child blocked on a full pipe would never exit.
    drain(output[0], errors[0], run);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // For example, exit(3) gives 3, while death by a signal gives -1.
    run.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

}  // namespace sonalith::tooltest
