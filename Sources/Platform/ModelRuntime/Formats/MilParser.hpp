#pragma once

#include "Platform/ModelRuntime/Formats/MilProgram.hpp"

#include <string>
#include <string_view>

namespace sonalith::ml {

// Limits that keep a hostile program text from exhausting memory or the stack.
struct MilParserLimits {
    size_t maxRank = 16;
    size_t maxNesting = 64;                       // types, literals and tuples inside each other
    int64_t maxElementCount = int64_t{1} << 33;   // per declared tensor type
    int64_t maxLiteralElements = int64_t{1} << 20;  // per value written inline in the text
};

// Parses a `model.mil` program text of either dialect (`program(1.0)` with rank-0 tensor
// scalars, `program(1.3)` with bare scalars; both spellings are accepted everywhere).
// Literal tensors are converted to executor values (fp16 literals rounded to fp16), and their
// element counts and element kinds are checked against their declared types. Control-flow
// ops with nested blocks are refused.
//
// Throws ModelError(malformed) "<sourceName>:<line>: <problem>", or ModelError(unsupported)
// with the same prefix for well-formed text this runtime does not run.
MilProgram parseMilProgram(std::string_view text, const std::string& sourceName,
                           const MilParserLimits& limits = {});

}  // namespace sonalith::ml
