/*
 * Parses model.mil text into a MilProgram by recursive descent over a lazily read token stream. A
 * program holds functions; a function holds typed parameters, statements and returned names; a
 * statement holds typed outputs, an op call with arguments and optional attributes. Typed values
 * are read through type() and value(), and tensor literals become Tensors as they are read, their
 * numbers converted once the declared element type is known. MilParserLimits bounds nesting depth,
 * rank, element counts and literal sizes, and every problem throws ModelError with the source name
 * and line.
 */
#include "Platform/ModelRuntime/Formats/MilParser.hpp"

#include "Platform/ModelRuntime/Formats/MilLexer.hpp"
#include "Platform/ModelRuntime/ModelError.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <limits>
#include <unordered_map>
#include <unordered_set>

namespace sonalith::ml {
namespace {

// Maps element-type spellings to DType. A word found here followed by "(" starts a scalar typed
// value, which is how statement() tells an output type from an op call.
const std::unordered_map<std::string_view, DType>& dtypeNames() {
    static const std::unordered_map<std::string_view, DType> names{
        {"bool", DType::Bool},      {"string", DType::String}, {"fp16", DType::Float16},
        {"fp32", DType::Float32},   {"fp64", DType::Float64},  {"bf16", DType::BFloat16},
        {"int4", DType::Int4},      {"int8", DType::Int8},     {"int16", DType::Int16},
        {"int32", DType::Int32},    {"int64", DType::Int64},   {"uint1", DType::UInt1},
        {"uint2", DType::UInt2},    {"uint3", DType::UInt3},   {"uint4", DType::UInt4},
        {"uint6", DType::UInt6},    {"uint8", DType::UInt8},   {"uint16", DType::UInt16},
        {"uint32", DType::UInt32},  {"uint64", DType::UInt64},
    };
    return names;
}

// These words open a composite type only when "<" follows; both startsTypedValue and type() check
// that.
bool isCompositeTypeWord(const MilToken& token) {
    return token.isWord("tensor") || token.isWord("state") || token.isWord("list") || token.isWord("tuple") ||
           token.isWord("dict");
}

// Keeps lookahead tokens in ahead_ and the last taken token in taken_. sourceName_ and limits_ are
// references, so a Parser must not outlive the arguments it was built from; parseMilProgram uses a
// temporary.
class Parser {
public:
    Parser(std::string_view text, const std::string& sourceName, const MilParserLimits& limits)
        : tokens_(text, sourceName), sourceName_(sourceName), limits_(limits) {}

    MilProgram program() {
        MilProgram program;
        expectWord("program");
        expect('(');
        program.version = expectKind(MilToken::Kind::number, "a program version").text;
        expect(')');
        if (peek().is('[')) program.attributes = attributes();
        expect('{');
        // Function names seen so far; a second function of the same name fails at the line of its
        // "func".
        std::unordered_set<std::string> names;
        while (!peek().is('}')) {
            program.functions.push_back(function());
            const MilFunction& added = program.functions.back();
            if (!names.insert(added.name).second) failAt(added.line, "function " + quotedExcerpt(added.name) + " is defined twice");
        }
        expect('}');
        // Anything after the closing "}" of the program is rejected rather than ignored.
        if (peek().kind != MilToken::Kind::end) fail("expected end of file but found " + describe(peek()));
        return program;
    }

private:
    // ---- token access: tokens are read as the parser reaches them ----
    const MilToken& peek(size_t ahead = 0) {
        while (ahead_.size() <= ahead) ahead_.push_back(tokens_.next());
        // std::deque keeps references to existing elements valid across push_back, so a token
        // returned by peek(0) stays usable while peek(1) reads further.
        return ahead_[ahead];
    }
    // The token stays valid until the next `take`.
    const MilToken& take() {
        // peek() guarantees a buffered token; past the end the stream keeps yielding end tokens,
        // so take never finds the deque empty.
        peek();
        taken_ = std::move(ahead_.front());
        ahead_.pop_front();
        return taken_;
    }
    [[noreturn]] void failAt(int line, const std::string& problem, ModelError::Kind kind = ModelError::Kind::malformed) const {
        throw ModelError(kind, sourceName_ + ":" + std::to_string(line) + ": " + problem);
    }
    // Errors point at the line of the token not yet consumed.
    [[noreturn]] void fail(const std::string& problem) { failAt(peek().line, problem); }

    void expect(char symbol) {
        if (!peek().is(symbol)) fail(std::string("expected \"") + symbol + "\" but found " + describe(peek()));
        take();
    }
    void expectWord(std::string_view word) {
        if (!peek().isWord(word)) fail("expected \"" + std::string(word) + "\" but found " + describe(peek()));
        take();
    }
    const MilToken& expectKind(MilToken::Kind kind, const char* what) {
        if (peek().kind != kind) fail(std::string("expected ") + what + " but found " + describe(peek()));
        return take();
    }
    std::string identifier(const char* what) { return expectKind(MilToken::Kind::identifier, what).text; }

    // Counts one nesting level while it lives. type(), value(), literal(), nested "[" in tensor
    // literals and argument tuples each hold one, so deep input fails instead of exhausting the
    // stack. Example: with maxNesting 2, list<list<fp32, 1>, 1> reaches depth 3 at fp32 and fails.
    struct DepthGuard {
        DepthGuard(Parser& parser) : parser(parser) {
            if (++parser.depth_ > parser.limits_.maxNesting) {
                parser.fail("nesting deeper than " + std::to_string(parser.limits_.maxNesting) + " levels");
            }
        }
        ~DepthGuard() { --parser.depth_; }
        Parser& parser;
    };

    // ---- functions and statements ----
    MilFunction function() {
        MilFunction function;
        // Recorded before "func" is taken, so a duplicate-name error points at the function's
        // first line.
        function.line = peek().line;
        expectWord("func");
        function.name = identifier("a function name");
        expect('<');
        function.opset = identifier("an opset name");
        expect('>');
        expect('(');
        if (!peek().is(')')) {
            do {
                function.parameters.push_back(typedName());
            } while (acceptComma());
        }
        expect(')');
        if (peek().is('[')) function.attributes = attributes();
        expect('{');
        while (!peek().is('}')) {
            // Without this check an unterminated body would be reported by statement() as a
            // missing output type.
            if (peek().kind == MilToken::Kind::end) fail("expected \"}\" but found end of file");
            function.operations.push_back(statement());
        }
        expect('}');
        // "->" is its own token kind, so expect() cannot match it.
        if (peek().kind != MilToken::Kind::arrow) fail("expected \"->\" but found " + describe(peek()));
        take();
        expect('(');
        std::unordered_set<std::string> results;
        if (!peek().is(')')) {
            do {
                const int line = peek().line;
                function.results.push_back(identifier("a result name"));
                // Results become output features by name: two of one name cannot both be returned.
                if (!results.insert(function.results.back()).second) {
                    failAt(line, "function " + quotedExcerpt(function.name) + " returns " + quotedExcerpt(function.results.back()) + " twice");
                }
            } while (acceptComma());
        }
        expect(')');
        expect(';');
        return function;
    }

    bool acceptComma() {
        if (!peek().is(',')) return false;
        take();
        return true;
    }

    MilTypedName typedName() {
        MilTypedName named;
        named.type = type();
        named.name = identifier("a name");
        return named;
    }

    MilOperation statement() {
        MilOperation operation;
        operation.line = peek().line;
        // An identifier directly followed by "(" is an op call with no outputs, e.g. "print(x =
        // a);". Element type names are excluded because "fp32(" opens a typed value, not a call.
        const bool hasNoOutputs = peek().kind == MilToken::Kind::identifier && peek(1).is('(') &&
                                  !dtypeNames().contains(peek().text);
        // Parenthesized outputs: "(tensor<fp32, [2]> a, fp32 b) = op(...)".
        if (peek().is('(')) {
            take();
            do {
                operation.outputs.push_back(typedName());
            } while (acceptComma());
            expect(')');
            expect('=');
        } else if (!hasNoOutputs) {
            do {
                operation.outputs.push_back(typedName());
            } while (acceptComma());
            expect('=');
        }
        operation.opType = identifier("an op type");
        expect('(');
        if (!peek().is(')')) {
            do {
                operation.arguments.push_back(argument());
            } while (acceptComma());
        }
        expect(')');
        if (peek().is('[')) operation.attributes = attributes();
        // A nested block after the call is reported as unsupported rather than malformed.
        if (peek().is('{')) {
            failAt(peek().line, "op " + quotedExcerpt(operation.opType) + " has a nested block; control flow is not supported",
                   ModelError::Kind::unsupported);
        }
        expect(';');
        return operation;
    }

    // An argument is either one item, as in "x = a", or a parenthesized list of items, as in
    // "values = (a, b)", which sets isTuple even when the list is empty.
    MilArgument argument() {
        MilArgument argument;
        argument.name = identifier("an argument name");
        expect('=');
        if (peek().is('(')) {
            DepthGuard guard(*this);
            take();
            argument.isTuple = true;
            if (!peek().is(')')) {
                do {
                    argument.items.push_back(argumentItem());
                } while (acceptComma());
            }
            expect(')');
        } else {
            argument.items.push_back(argumentItem());
        }
        return argument;
    }

    MilArgumentItem argumentItem() {
        // "fp32(1.0)" or "tensor<int32, [2]>([1, 2])" yields a typed value; any other identifier
        // is taken as a variable name.
        if (startsTypedValue()) {
            return {"", std::make_shared<const MilValue>(value())};
        }
        return {identifier("a variable name or a typed value"), nullptr};
    }

    bool startsTypedValue() {
        if (peek().kind != MilToken::Kind::identifier) return false;
        if (isCompositeTypeWord(peek()) && peek(1).is('<')) return true;
        return dtypeNames().contains(peek().text) && peek(1).is('(');
    }

    std::vector<MilAttribute> attributes() {
        std::vector<MilAttribute> list;
        expect('[');
        if (!peek().is(']')) {
            do {
                MilAttribute attribute;
                attribute.name = identifier("an attribute name");
                expect('=');
                attribute.value = value();
                list.push_back(std::move(attribute));
            } while (acceptComma());
        }
        expect(']');
        return list;
    }

    // ---- types ----
    MilType type() {
        // Accepts tensor<dtype, [dims]>, state<T>, list<T, length>, tuple<T, ...>, dict<K, V> or a
        // bare element type, which sets only dtype.
        DepthGuard guard(*this);
        const MilToken& word = peek();
        if (word.kind != MilToken::Kind::identifier) fail("expected a type but found " + describe(word));
        MilType result;
        if (word.isWord("tensor") && peek(1).is('<')) {
            // The two takes consume the composite word and its "<".
            take();
            take();
            result.dtype = dtype();
            expect(',');
            result.shape = shape();
            expect('>');
        } else if ((word.isWord("state") || word.isWord("list")) && peek(1).is('<')) {
            result.kind = word.isWord("state") ? MilType::Kind::state : MilType::Kind::list;
            take();
            take();
            result.elements.push_back(type());
            if (result.kind == MilType::Kind::list) {
                expect(',');
                // The length is read by dimension(), so "?" stores -1 for an unknown length.
                result.listLength = dimension();
            }
            expect('>');
        } else if ((word.isWord("tuple") || word.isWord("dict")) && peek(1).is('<')) {
            result.kind = word.isWord("tuple") ? MilType::Kind::tuple : MilType::Kind::dict;
            take();
            take();
            do {
                result.elements.push_back(type());
            } while (acceptComma());
            expect('>');
            // tuple takes any count of at least one element type, but dict needs exactly two.
            if (result.kind == MilType::Kind::dict && result.elements.size() != 2) {
                fail("a dict type needs a key and a value type");
            }
        } else {
            // Composite words without a following "<" reach here and fail as unknown element
            // types.
            result.dtype = dtype();
        }
        return result;
    }

    DType dtype() {
        const MilToken& word = peek();
        const auto found = dtypeNames().find(word.text);
        // The kind check matters because a string or number token whose text happened to be "fp32"
        // would otherwise be found in the map.
        if (word.kind != MilToken::Kind::identifier || found == dtypeNames().end()) {
            fail("unknown element type " + describe(word));
        }
        take();
        return found->second;
    }

    Shape shape() {
        Shape dims;
        expect('[');
        if (!peek().is(']')) {
            do {
                dims.push_back(dimension());
                // Rank is checked as each dimension arrives, so an overlong shape fails without
                // being read in full.
                if (dims.size() > limits_.maxRank) fail("rank above " + std::to_string(limits_.maxRank));
            } while (acceptComma());
        }
        expect(']');
        int64_t count = 1;
        for (int64_t d : dims) {
            // Unknown (-1) and zero dimensions are skipped, and dividing before multiplying keeps
            // count from overflowing. Example: maxElementCount 1000 and [10, 200]: count becomes
            // 10, then 10 > 1000 / 200 = 5 fails.
            if (d > 0 && count > limits_.maxElementCount / d) {
                fail("tensor type with more than " + std::to_string(limits_.maxElementCount) + " elements");
            }
            if (d > 0) count *= d;
        }
        return dims;
    }

    int64_t dimension() {
        if (peek().is('?')) {
            take();
            return -1;
        }
        const MilToken& token = expectKind(MilToken::Kind::number, "a dimension");
        const auto value = parseInteger(token.text);
        // A dimension must be a plain decimal integer from 0 to INT32_MAX; "1.5", "0x4" and "-1"
        // fail.
        if (!value || *value < 0 || *value > std::numeric_limits<int32_t>::max()) {
            failAt(token.line, "invalid dimension " + quotedExcerpt(token.text));
        }
        return *value;
    }

    // ---- values and literals ----
    MilValue value() {
        DepthGuard guard(*this);
        MilValue result;
        result.line = peek().line;
        result.type = type();
        expect('(');
        // Nested values, such as the fields of a BLOBFILE or typed values inside literals, share
        // the outermost value's literal count; only the outermost one starts and ends it.
        const bool isOutermost = literalCount_ < 0;
        if (isOutermost) literalCount_ = 0;
        // A tensor's content is either a BLOBFILE reference, a literal read straight into storage
        // when its shape has a dimension, or a generic literal converted afterwards for rank 0 and
        // for non-tensor types.
        if (result.type.isTensor() && peek().isWord("BLOBFILE")) {
            result.blob = blobReference();
        } else if (result.type.isTensor() && !result.type.shape.empty()) {
            result.immediate = tensorLiteral(result.type, result.line);
        } else {
            // Empty parentheses leave content at its default.
            if (!peek().is(')')) result.content = literal();
            if (result.type.isTensor()) result.immediate = toTensor(result.type, result.content, result.line);
        }
        if (isOutermost) literalCount_ = -1;
        expect(')');
        return result;
    }

    // Reads a tensor literal straight into typed storage, flat or nested row-major, and
    // checks its element count against the declared shape; nothing is kept per element but
    // the value itself.
    Tensor tensorLiteral(const MilType& type, int line) {
        // Every dimension must be known to size the storage.
        for (int64_t d : type.shape) {
            if (d < 0) failAt(line, "a literal of type " + toString(type) + " has an unknown dimension");
        }
        // shape() has bounded the product, so it cannot overflow here.
        const int64_t expected = dimProduct(type.shape, 0, type.shape.size());
        if (expected > limits_.maxLiteralElements) {
            failAt(line, "literal of type " + toString(type) + " has more than " + std::to_string(limits_.maxLiteralElements) +
                             " elements; larger constants belong in the weight file");
        }
        // Storage kind follows the element type, so several DTypes share one storage type.
        const Storage storage = storageOf(type.dtype);
        if (storage == Storage::String) failAt(line, "string tensors of rank above 0 are not supported", ModelError::Kind::unsupported);
        Tensor tensor = Tensor::zeros(storage, type.shape);
        int64_t count = 0;
        // expected is passed down so elements beyond it are counted but never written.
        if (!peek().is(')')) readLiteralItem(tensor, type, expected, count, line);
        if (count != expected) {
            failAt(line, "literal of type " + toString(type) + " has " + std::to_string(count) + " elements, expected " +
                             std::to_string(expected));
        }
        // Float16 values are held in float32 storage and rounded in place once all are read.
        if (type.dtype == DType::Float16) roundToFloat16({tensor.f32(), static_cast<size_t>(expected)});
        return tensor;
    }

    void readLiteralItem(Tensor& tensor, const MilType& type, int64_t expected, int64_t& count, int line) {
        if (peek().is('{') || peek().is('(')) failAt(line, "a tensor literal holds a dict or tuple");
        if (!peek().is('[')) {
            // Example: shape [2, 2] with [[1, 2], [3, 4, 5]]: the fifth scalar gets index -1,
            // count reaches 5, and tensorLiteral reports 5 elements, expected 4. Nesting is not
            // matched against the shape, so a flat [1, 2, 3, 4] is accepted too.
            storeScalar(tensor, type, count < expected ? count : -1, line);
            ++count;
            return;
        }
        DepthGuard guard(*this);
        take();
        if (!peek().is(']')) {
            do {
                readLiteralItem(tensor, type, expected, count, line);
            } while (acceptComma());
        }
        expect(']');
    }

    // Converts one scalar token into element `index` (-1: counted but not kept, the literal
    // already has too many elements).
    void storeScalar(Tensor& tensor, const MilType& type, int64_t index, int line) {
        MilLiteral scalar;
        const MilToken& token = peek();
        // inf and nan arrive as identifiers when unsigned and are treated as numbers here.
        if (token.kind == MilToken::Kind::number || token.isWord("inf") || token.isWord("nan")) {
            scalar.kind = MilLiteral::Kind::number;
        } else if (token.isWord("true") || token.isWord("false")) {
            scalar.kind = MilLiteral::Kind::boolean;
            scalar.boolean = token.text == "true";
        } else if (token.kind == MilToken::Kind::string) {
            scalar.kind = MilLiteral::Kind::string;
        } else {
            fail("expected a literal but found " + describe(token));
        }
        // The token is consumed even when the value is dropped, so counting continues past an
        // overlong literal.
        scalar.text = take().text;
        if (index < 0) return;
        const auto at = static_cast<size_t>(index);
        switch (tensor.storage()) {
        case Storage::Bool:
            if (scalar.kind != MilLiteral::Kind::boolean) failAt(line, "expected true or false for " + toString(type));
            tensor.b8()[at] = scalar.boolean ? 1 : 0;
            break;
        case Storage::Float32: tensor.f32()[at] = floatScalar(scalar, type, line); break;
        case Storage::Int32: tensor.i32()[at] = intScalar(scalar, type, line); break;
        // tensorLiteral rejects string storage before any element is read.
        case Storage::String: break;
        }
    }

    // Reads BLOBFILE(path = string(...), offset = uint64(...)) with the fields in any order; a
    // repeated field overwrites the earlier one.
    MilBlobReference blobReference() {
        take();
        expect('(');
        std::optional<std::string> path;
        std::optional<uint64_t> offset;
        do {
            const std::string key = identifier("\"path\" or \"offset\"");
            expect('=');
            const MilValue item = value();
            if (key == "path" && item.content.kind == MilLiteral::Kind::string) {
                path = item.content.text;
            } else if (key == "offset" && item.content.kind == MilLiteral::Kind::number) {
                const auto parsed = parseUnsigned(item.content.text);
                // The offset must be unsigned decimal digits that fit in 64 bits.
                if (!parsed) failAt(item.line, "invalid BLOBFILE offset " + quotedExcerpt(item.content.text));
                offset = *parsed;
            } else {
                failAt(item.line, "unexpected BLOBFILE field " + quotedExcerpt(key));
            }
        } while (acceptComma());
        expect(')');
        if (!path || !offset) fail("BLOBFILE needs a path and an offset");
        return {*path, *offset};
    }

    MilLiteral literal() {
        DepthGuard guard(*this);
        // Every call counts, containers included, so [1, 2] uses three of the allowed elements.
        if (literalCount_ >= 0 && ++literalCount_ > limits_.maxLiteralElements) {
            fail("literal with more than " + std::to_string(limits_.maxLiteralElements) + " elements");
        }
        MilLiteral result;
        const MilToken& token = peek();
        if (token.kind == MilToken::Kind::number) {
            result.kind = MilLiteral::Kind::number;
            result.text = take().text;
        } else if (token.kind == MilToken::Kind::string) {
            result.kind = MilLiteral::Kind::string;
            result.text = take().text;
        } else if (token.isWord("true") || token.isWord("false")) {
            result.kind = MilLiteral::Kind::boolean;
            result.boolean = take().text == "true";
        } else if (token.isWord("inf") || token.isWord("nan")) {
            result.kind = MilLiteral::Kind::number;
            result.text = take().text;
        } else if (token.is('[') || token.is('{') || token.is('(')) {
            const char open = token.text[0];
            const char close = open == '[' ? ']' : open == '{' ? '}' : ')';
            result.kind = open == '[' ? MilLiteral::Kind::array : open == '{' ? MilLiteral::Kind::dict : MilLiteral::Kind::tuple;
            take();
            if (!peek().is(close)) {
                do {
                    result.items.push_back(literal());
                } while (acceptComma());
            }
            expect(close);
        } else if (startsTypedValue()) {
            // Nested typed values (inside tuples and dicts of attribute blocks) keep their content.
            result = value().content;
        } else {
            fail("expected a literal but found " + describe(token));
        }
        return result;
    }

    static std::optional<int64_t> parseInteger(const std::string& text) {
        // The character filter rejects "1.5", "0x10" and "1e3" before strtoll sees them.
        if (text.empty() || text.find_first_not_of("+-0123456789") != std::string::npos) return std::nullopt;
        errno = 0;
        char* end = nullptr;
        const long long value = std::strtoll(text.c_str(), &end, 10);
        // Accepted only if the whole text was consumed and the value fits in long long.
        if (errno == ERANGE || end != text.c_str() + text.size()) return std::nullopt;
        return value;
    }

    static std::optional<uint64_t> parseUnsigned(const std::string& text) {
        // Signs are excluded because strtoull would accept "-1" and wrap it to a huge value.
        if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
        errno = 0;
        char* end = nullptr;
        const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
        if (errno == ERANGE || end != text.c_str() + text.size()) return std::nullopt;
        return value;
    }

    // Collects scalar leaves in row-major order, skips empty literals and rejects dicts and
    // tuples. The pointers refer into `literal`, which must outlive their use.
    void flatten(const MilLiteral& literal, std::vector<const MilLiteral*>& scalars, int line) {
        if (literal.kind == MilLiteral::Kind::array) {
            for (const MilLiteral& item : literal.items) flatten(item, scalars, line);
        } else if (literal.kind == MilLiteral::Kind::dict || literal.kind == MilLiteral::Kind::tuple) {
            failAt(line, "a tensor literal holds a dict or tuple");
        } else if (literal.kind != MilLiteral::Kind::none) {
            scalars.push_back(&literal);
        }
    }

    Tensor toTensor(const MilType& type, const MilLiteral& content, int line) {
        for (int64_t d : type.shape) {
            if (d < 0) failAt(line, "a literal of type " + toString(type) + " has an unknown dimension");
        }
        std::vector<const MilLiteral*> scalars;
        flatten(content, scalars, line);
        const int64_t expected = elementCount(type.shape);
        if (static_cast<int64_t>(scalars.size()) != expected) {
            failAt(line, "literal of type " + toString(type) + " has " + std::to_string(scalars.size()) +
                             " elements, expected " + std::to_string(expected));
        }
        switch (storageOf(type.dtype)) {
        case Storage::String:
            // Only a rank-0 string tensor is built, from the single scalar.
            if (!type.shape.empty()) failAt(line, "string tensors of rank above 0 are not supported", ModelError::Kind::unsupported);
            if (scalars[0]->kind != MilLiteral::Kind::string) failAt(line, "expected a string literal for " + toString(type));
            return Tensor::string(scalars[0]->text);
        case Storage::Bool: {
            Tensor tensor = Tensor::zeros(Storage::Bool, type.shape);
            for (size_t i = 0; i < scalars.size(); ++i) {
                if (scalars[i]->kind != MilLiteral::Kind::boolean) failAt(line, "expected true or false for " + toString(type));
                tensor.b8()[i] = scalars[i]->boolean ? 1 : 0;
            }
            return tensor;
        }
        case Storage::Float32: {
            std::vector<float> values(scalars.size());
            for (size_t i = 0; i < scalars.size(); ++i) values[i] = floatScalar(*scalars[i], type, line);
            if (type.dtype == DType::Float16) roundToFloat16(values);
            return Tensor::fromFloats(type.shape, std::move(values));
        }
        case Storage::Int32: {
            std::vector<int32_t> values(scalars.size());
            for (size_t i = 0; i < scalars.size(); ++i) values[i] = intScalar(*scalars[i], type, line);
            return Tensor::fromInts(type.shape, std::move(values));
        }
        }
        // Reached only for a storage value outside the cases above.
        failAt(line, "unsupported literal type");
    }

    // Booleans convert to 1 and 0. Numbers go through strtod, which accepts decimal and hex-float
    // spellings, and must consume the whole text.
    float floatScalar(const MilLiteral& scalar, const MilType& type, int line) const {
        if (scalar.kind == MilLiteral::Kind::boolean) return scalar.boolean ? 1.0f : 0.0f;
        if (scalar.kind != MilLiteral::Kind::number) failAt(line, "expected a number for " + toString(type));
        char* end = nullptr;
        errno = 0;
        const double value = std::strtod(scalar.text.c_str(), &end);
        if (end != scalar.text.c_str() + scalar.text.size()) failAt(line, "malformed number " + quotedExcerpt(scalar.text));
        // A finite spelling that does not fit is an error, not infinity: only "inf" means infinity.
        const bool overflows = (errno == ERANGE && std::isinf(value)) ||
                               (std::isfinite(value) && std::fabs(value) > std::numeric_limits<float>::max());
        // "1e400" overflows the double to infinity with ERANGE, and "1e39" is a finite double
        // above the float maximum; both fail. A tiny underflowing value passes.
        if (overflows) failAt(line, "number " + quotedExcerpt(scalar.text) + " is out of range for " + toString(type));
        return static_cast<float>(value);
    }

    int32_t intScalar(const MilLiteral& scalar, const MilType& type, int line) const {
        if (scalar.kind == MilLiteral::Kind::boolean) return scalar.boolean ? 1 : 0;
        // Booleans convert to 1 and 0; a number must be an integer spelling, so "2.0" fails.
        auto value = scalar.kind == MilLiteral::Kind::number ? parseInteger(scalar.text) : std::nullopt;
        // Example: "18446744073709551615" fails as int64 but parses as unsigned, so it becomes
        // INT64_MAX and the clamp below turns it into 2147483647; "-5000000000" clamps to
        // INT32_MIN.
        if (!value && scalar.kind == MilLiteral::Kind::number && parseUnsigned(scalar.text)) {
            value = std::numeric_limits<int64_t>::max();  // a uint64 beyond int64
        }
        if (!value) failAt(line, "expected an integer for " + toString(type) + " but found " + quotedExcerpt(scalar.text));
        // 64-bit constants are held as int32; the large ones in converted programs are "to the end" markers.
        return static_cast<int32_t>(std::clamp<int64_t>(*value, std::numeric_limits<int32_t>::min(),
                                                         std::numeric_limits<int32_t>::max()));
    }

    MilTokenStream tokens_;
    // Tokens peeked but not yet taken, front first.
    std::deque<MilToken> ahead_;
    // Owns the last taken token, so the reference returned by take() survives the pop from ahead_.
    MilToken taken_;
    const std::string& sourceName_;
    const MilParserLimits& limits_;
    // Current count of live DepthGuard objects.
    size_t depth_ = 0;
    int64_t literalCount_ = -1;  // elements of the typed value being read; -1 outside one
};

}  // namespace

// Produces the MIL spelling of a type, with "?" for unknown dimensions and list lengths, e.g.
// "tensor<fp32, [1, ?]>" or "list<int32, 4>".
std::string toString(const MilType& type) {
    auto list = [](const std::vector<MilType>& types) {
        std::string text;
        for (size_t i = 0; i < types.size(); ++i) text += (i ? ", " : "") + toString(types[i]);
        return text;
    };
    switch (type.kind) {
    case MilType::Kind::tensor: {
        std::string text = std::string("tensor<") + dtypeName(type.dtype) + ", [";
        for (size_t i = 0; i < type.shape.size(); ++i) {
            text += (i ? ", " : "") + (type.shape[i] < 0 ? std::string("?") : std::to_string(type.shape[i]));
        }
        return text + "]>";
    }
    case MilType::Kind::state: return "state<" + list(type.elements) + ">";
    case MilType::Kind::list:
        return "list<" + list(type.elements) + ", " + (type.listLength < 0 ? "?" : std::to_string(type.listLength)) + ">";
    case MilType::Kind::tuple: return "tuple<" + list(type.elements) + ">";
    case MilType::Kind::dict: return "dict<" + list(type.elements) + ">";
    }
    // Reached only for a kind value outside the enum's cases.
    return "?";
}

// Linear search that returns the first attribute of that name, or nullptr when none matches.
const MilValue* MilOperation::attribute(const std::string& attributeName) const {
    for (const MilAttribute& entry : attributes) {
        if (entry.name == attributeName) return &entry.value;
    }
    return nullptr;
}

// The op's "name" attribute when it holds a string; otherwise an empty string.
std::string MilOperation::debugName() const {
    const MilValue* value = attribute("name");
    return value && value->content.kind == MilLiteral::Kind::string ? value->content.text : std::string();
}

// Returns the function of that name, or nullptr; program() has already rejected duplicate names.
const MilFunction* MilProgram::function(const std::string& name) const {
    for (const MilFunction& candidate : functions) {
        if (candidate.name == name) return &candidate;
    }
    return nullptr;
}

// The Parser lives only for this call, so the references it keeps to sourceName and limits stay
// valid throughout.
MilProgram parseMilProgram(std::string_view text, const std::string& sourceName, const MilParserLimits& limits) {
    return Parser(text, sourceName, limits).program();
}

}  // namespace sonalith::ml
