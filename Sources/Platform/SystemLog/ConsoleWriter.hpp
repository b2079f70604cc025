#pragma once

#include <string_view>

namespace sonalith::systemlog {

// Writes one complete, already formed line to standard error with a single write(2), so that lines
// written by different threads or processes sharing the descriptor do not interleave within a line.
// An interrupted write is retried; a short write is completed from where it stopped.
//
// When standard error cannot be written, prints "Failed to write to stderr: " and the reason (the
// system's text for the error number, for example "Bad file descriptor") and a line feed to standard
// output instead, unless that report is turned off, and returns false. Never throws.
bool writeLineToStandardError(std::string_view line) noexcept;

// Turns the report on standard output of a failed write to standard error on or off for the whole
// process (on at start). A program whose standard output carries a protocol turns it off, so that
// nothing but its own lines ever reaches standard output. Safe from any thread.
void setStandardOutputFallback(bool enabled) noexcept;

}  // namespace sonalith::systemlog
