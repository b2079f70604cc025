#pragma once

#include "Platform/Base/PrintableText.hpp"
#include "Platform/Base/SonalithError.hpp"

#include <string>

namespace sonalith::ml {

// Every failure of the model runtime: loading a bundle, checking features, running an op.
// `what()` names the file, op or feature and the rule that was broken, for example
// `cannot load model "/m/enc.mlmodelc": weight file is missing` or `op not supported: "einsum"`.
//
// Nearly every name in a message comes from a bundle (feature, op, output and metadata names,
// paths), which is outside input: the message is made printable (see printableText) here, once,
// so no control character in a bundle reaches a terminal or a log raw.
class ModelError : public SonalithError {
public:
    enum class Kind {
        missingFile,     // a file the bundle needs is not there
        malformed,       // a file is there but does not follow the format
        unsupported,     // well-formed, but uses an op, type or feature this runtime does not run
        invalidInput,    // a prediction was given a missing, mistyped or misshapen feature
        executionFailed, // an op rejected its operands while running
        writeFailed      // a compiled bundle could not be written (a full disk, a folder in the way)
    };

    ModelError(Kind kind, const std::string& message) : SonalithError(printableText(message)), kind(kind) {}

    Kind kind;
};

// An allocation the memory budget does not allow (see memoryBudgetBytes). Kind executionFailed;
// the message names the shape and the bytes, and the executor adds the op that asked.
class MemoryBudgetError : public ModelError {
public:
    explicit MemoryBudgetError(std::string message) : ModelError(Kind::executionFailed, std::move(message)) {}
};

}  // namespace sonalith::ml
