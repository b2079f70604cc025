#include "common/ReportLines.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <iostream>

namespace sonalith::tools {

namespace {

// By what the path leads to, never by its spelling: /dev/stdout, /proc/self/fd/1 and the name of
// the file standard output was redirected to all lead to the one file.
bool isStandardOutput(const std::filesystem::path& path) {
    struct stat named {};
    struct stat output {};
    if (stat(path.c_str(), &named) != 0 || fstat(STDOUT_FILENO, &output) != 0) return false;
    return named.st_dev == output.st_dev && named.st_ino == output.st_ino;
}

}  // namespace

ReportLines::ReportLines(const std::optional<std::filesystem::path>& resultFile)
    : isResultOnStandardOutput_(resultFile && isStandardOutput(*resultFile)) {}

void ReportLines::print(std::string_view text) const { (isResultOnStandardOutput_ ? std::cerr : std::cout) << text; }

}  // namespace sonalith::tools
