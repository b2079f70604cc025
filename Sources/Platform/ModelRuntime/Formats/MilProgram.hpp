#pragma once

#include "Platform/ModelRuntime/Tensor.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sonalith::ml {

// The syntax tree of a `model.mil` program, as the parser leaves it: types checked, literal
// tensors already converted to executor values, weight references not yet resolved.

struct MilType {
    enum class Kind { tensor, state, list, tuple, dict };
    Kind kind = Kind::tensor;
    DType dtype = DType::Float32;   // Kind::tensor
    Shape shape;                    // Kind::tensor; -1 marks a `?` dimension
    std::vector<MilType> elements;  // state/list: the wrapped type; tuple: members; dict: key, value
    int64_t listLength = -1;        // Kind::list; -1 = `?`

    bool isTensor() const { return kind == Kind::tensor; }
};

std::string toString(const MilType& type);  // program-text spelling, e.g. "tensor<fp16, [1, ?]>"

// The content of a literal before typing: a scalar token, or a bracketed group.
struct MilLiteral {
    enum class Kind { none, number, boolean, string, array, dict, tuple };
    Kind kind = Kind::none;
    std::string text;  // number spelling or string contents
    bool boolean = false;
    std::vector<MilLiteral> items;
};

// `BLOBFILE(path = ..., offset = ...)`: `offset` is the byte offset of the blob's record.
struct MilBlobReference {
    std::string path;
    uint64_t offset = 0;
};

// A typed value `TYPE(CONTENT)`: an immediate tensor, a weight reference, or (for dict and
// tuple types) the raw literal tree.
struct MilValue {
    MilType type;
    Tensor immediate;                         // tensor types with inline content
    std::optional<MilBlobReference> blob;     // tensor types stored in a weight file
    MilLiteral content;                       // dict/tuple/list values, kept as written
    int line = 0;
};

// One item of an argument: a variable by name, or an inline value.
struct MilArgumentItem {
    std::string name;                          // empty for an inline value
    std::shared_ptr<const MilValue> value;
};

struct MilArgument {
    std::string name;
    std::vector<MilArgumentItem> items;
    bool isTuple = false;
};

struct MilAttribute {
    std::string name;
    MilValue value;
};

struct MilTypedName {
    MilType type;
    std::string name;
};

struct MilOperation {
    std::string opType;
    std::vector<MilTypedName> outputs;
    std::vector<MilArgument> arguments;
    std::vector<MilAttribute> attributes;
    int line = 0;

    const MilValue* attribute(const std::string& attributeName) const;
    std::string debugName() const;  // the `name` attribute, or "" when absent
};

struct MilFunction {
    std::string name;
    std::string opset;  // "ios16", "ios18", ...
    std::vector<MilTypedName> parameters;
    std::vector<MilAttribute> attributes;
    std::vector<MilOperation> operations;
    std::vector<std::string> results;
    int line = 0;
};

struct MilProgram {
    std::string version;  // "1.0", "1.3"
    std::vector<MilAttribute> attributes;
    std::vector<MilFunction> functions;

    const MilFunction* function(const std::string& name) const;
};

}  // namespace sonalith::ml
