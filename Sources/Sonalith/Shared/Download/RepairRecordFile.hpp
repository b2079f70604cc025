#pragma once

#include "Sonalith/Shared/Download/RepairRecord.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace sonalith {

// The file a repair keeps its RepairRecord in (the token in the staging folder, the record in the
// set), under SetReplacement::markerName. What stands there proves something only when it is a
// regular file of this user's that reads back whole as a record; it is never opened otherwise.
struct RepairRecordFile {
    enum class State { absent, ours, foreign };
    State state = State::absent;
    std::optional<RepairRecord> record;  // ours
    std::string whyForeign;              // foreign: what it is, in words for the log

    // What stands at the record's name in `folder` (never followed, if a link).
    static RepairRecordFile in(const std::filesystem::path& folder);

    // Writes `record` into the folder open as `folder` (an O_PATH descriptor will do), named
    // `shownFolder` in errors: whole or not at all, and flushed with the folder's entry before it
    // returns. A record already there is replaced in one rename. Throws
    // std::filesystem::filesystem_error naming the file.
    static void write(int folder, const std::filesystem::path& shownFolder, const RepairRecord& record);

    // Removes the record of `token` from the folder open as `folder`, when that is what stands
    // there, and one of `token` that a write cut short left before its rename. Throws
    // std::filesystem::filesystem_error naming the file when it cannot.
    static void remove(int folder, const std::filesystem::path& shownFolder, const std::string& token);

    // The most a record file may hold: it lists every file of a set.
    static constexpr std::size_t maxBytes = std::size_t{64} << 20;
};

}  // namespace sonalith
