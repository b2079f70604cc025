#pragma once

// Where a tool's lines go besides its result. A tool that writes its result to a file named on
// the command line prints its other lines (the phonemes it spoke, the speakers it found) on
// standard output, unless that file is standard output itself: /dev/stdout, /dev/fd/1, or the
// file, pipe or terminal that standard output leads to. Then every other line goes to standard
// error, so that standard output carries the result alone (`kokorosay Hello /dev/stdout | play`).

#include <filesystem>
#include <optional>
#include <string_view>

namespace sonalith::tools {

class ReportLines {
public:
    // `resultFile`: where the tool writes its result, or none. Decided here, before the result is
    // written: a write that replaces the file standard output leads to would part the two.
    explicit ReportLines(const std::optional<std::filesystem::path>& resultFile);

    // Prints `text`, whole lines, where the tool's other lines go.
    void print(std::string_view text) const;

    bool isResultOnStandardOutput() const { return isResultOnStandardOutput_; }

private:
    bool isResultOnStandardOutput_ = false;
};

}  // namespace sonalith::tools
