#pragma once

#include <string>

namespace sonalith {

class AppLogger;

// Writes "[Profiling] " + `line` + a line feed to standard error in one write, whatever the log
// level, so the line is not interleaved with other writers' output. A failed write is logged at
// warning through `logger` ("Failed to write profiling log: " + the reason) and otherwise ignored.
void emitProfileLog(const std::string& line, const AppLogger& logger);

}  // namespace sonalith
