#pragma once

#include <cstdint>

namespace sonalith {

// The work that the text searches of this thread have done, in units that do not depend on the
// machine's speed: a test reads it before and after a call to tell a search that reads its text
// once from one whose work grows with the square of the text. The totals only grow; counting
// costs a thread-local addition.
struct SearchWork {
    uint64_t regexSteps = 0;    // UnicodeRegex matching, in the match engine's own unit of work
    uint64_t bytesScanned = 0;  // bytes that byte searches looked at
};

SearchWork searchWorkOnThisThread();

// For the searching primitives to report what they did.
void countRegexSteps(uint64_t steps);
void countBytesScanned(uint64_t bytes);

}  // namespace sonalith
