#pragma once

#include <string_view>

namespace sonalith::systemlog {

// Writes one complete, already formed line to standard error with a single write(2), so that lines
// written by different threads or processes sharing the descriptor do not interleave within a line.
// An interrupted write is retried; a short write is completed from where it stopped.
//
// When standard error cannot be written, prints "Failed to write to stderr: " and the reason (the
// system's text for the error number, for example "Bad file descriptor") and a line feed to standard
// output instead, and returns false. Never throws.
bool writeLineToStandardError(std::string_view line) noexcept;

}  // namespace sonalith::systemlog
