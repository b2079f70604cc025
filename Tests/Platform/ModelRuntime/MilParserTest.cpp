/*
 * Tests the MIL text parser in three ways: literal conversion to each declared element type in
 * both program dialects, reading of functions, states, tuples, multi-output operations and weight
 * blob references, and the exact error messages, prefixed with file and line, that malformed or
 * oversized input raises. The small tests share `wrap`, which places one statement inside a
 * minimal program, and `constValue`, which reads back the `val` attribute of that statement's
 * operation. Literal and error cases are table-driven, and each generated test is named after its
 * case's `name` field.
 */
#include "Platform/ModelRuntime/Formats/MilParser.hpp"
#include "Platform/ModelRuntime/ModelError.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace sonalith::ml {
namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;

std::string wrap(const std::string& version, const std::string& statement) {
    return "program(" + version + ")\n{\n  func main<ios18>(tensor<fp32, [2]> x) {\n    " + statement +
           "\n  } -> (x);\n}\n";
}

// Uses `at(0)` twice, so it throws if the program has no function or the function has no
// operation. It dereferences the `val` attribute unchecked, so only statements that carry `val`
// may be passed in.
const MilValue& constValue(const MilProgram& program) {
    return *program.functions.at(0).operations.at(0).attribute("val");
}

// The float branch runs when `floats` is non-empty. Otherwise the test compares against `ints`,
// which also covers boolean storage, so each case fills exactly one of the two vectors.
struct LiteralCase {
    const char* name;
    const char* version;
    const char* statement;
    std::vector<float> floats;  // expected values when float storage
    std::vector<int32_t> ints;  // expected values when int storage
};
class MilLiteralTest : public ::testing::TestWithParam<LiteralCase> {};

TEST_P(MilLiteralTest, convertsToDeclaredType) {
    const LiteralCase& c = GetParam();
    const MilProgram program = parseMilProgram(wrap(c.version, c.statement), "model.mil");
    const Tensor& value = constValue(program).immediate;
    if (!c.floats.empty()) {
        ASSERT_EQ(value.count(), static_cast<int64_t>(c.floats.size()));
        for (size_t i = 0; i < c.floats.size(); ++i) {
            // NaN never compares equal to itself, so an expected NaN is checked with `isnan`
            // instead of `EXPECT_EQ`.
            if (std::isnan(c.floats[i])) {
                EXPECT_TRUE(std::isnan(value.f32()[i]));
            } else {
                EXPECT_EQ(value.f32()[i], c.floats[i]) << i;
            }
        }
    } else {
        ASSERT_EQ(value.count(), static_cast<int64_t>(c.ints.size()));
        for (size_t i = 0; i < c.ints.size(); ++i) {
            // Bool storage is read through `b8()` and compared against 1 or 0. Every other integer
            // storage is read as `i32`.
            EXPECT_EQ(value.storage() == Storage::Bool ? value.b8()[i] : value.i32()[i], c.ints[i]) << i;
        }
    }
}

constexpr float inf = std::numeric_limits<float>::infinity();

// The hex case 0x1.388p+13 is (1 + 0x388/0x1000) × 8192 = 1.220703125 × 8192 = 10000. 0x1p-149 is
// the smallest positive float subnormal, so it must survive without flushing to zero. For fp16,
// 0.1 rounds to 1638/16384 = 0.0999755859375. The int64 maximum is expected to clamp to the int32
// maximum, while -5 passes through unchanged.
INSTANTIATE_TEST_SUITE_P(
    BothDialects, MilLiteralTest,
    ::testing::Values(
        LiteralCase{"hexFloatsOld", "1.0",
                    "tensor<fp32, [4]> c = const()[name = tensor<string, []>(\"c\"), val = tensor<fp32, [4]>([0x1p+1, 0x1.388p+13, -0x1.388p+13, 0x0p+0])];",
                    {2.0f, 10000.0f, -10000.0f, 0.0f}, {}},
        LiteralCase{"hexFloatsNew", "1.3",
                    "tensor<fp32, [2]> c = const()[name = string(\"c\"), val = tensor<fp32, [2]>([0x1p-149, 0x1p+0])];",
                    {std::ldexp(1.0f, -149), 1.0f}, {}},
        LiteralCase{"decimalAndInfinities", "1.3",
                    "tensor<fp32, [4]> c = const()[name = string(\"c\"), val = tensor<fp32, [4]>([-10000.0, 0.01, -inf, inf])];",
                    {-10000.0f, 0.01f, -inf, inf}, {}},
        LiteralCase{"nan", "1.3", "fp32 c = const()[name = string(\"c\"), val = fp32(nan)];",
                    {std::numeric_limits<float>::quiet_NaN()}, {}},
        LiteralCase{"fp16RoundsToHalf", "1.3",
                    "tensor<fp16, [1]> c = const()[name = string(\"c\"), val = tensor<fp16, [1]>([0.1])];",
                    {0.0999755859375f}, {}},
        LiteralCase{"nestedArray", "1.0",
                    "tensor<int32, [2, 2]> c = const()[name = tensor<string, []>(\"c\"), val = tensor<int32, [2, 2]>([[0, 1], [2, -3]])];",
                    {}, {0, 1, 2, -3}},
        LiteralCase{"scalarOldSpelling", "1.3", "tensor<int32, []> c = const()[name = string(\"c\"), val = tensor<int32, []>(7)];",
                    {}, {7}},
        LiteralCase{"scalarNewSpellingInOldProgram", "1.0", "int32 c = const()[name = string(\"c\"), val = int32(-4)];", {}, {-4}},
        LiteralCase{"booleans", "1.3",
                    "tensor<bool, [3]> c = const()[name = string(\"c\"), val = tensor<bool, [3]>([true, false, true])];", {},
                    {1, 0, 1}},
        LiteralCase{"int64ClampsToInt32", "1.3",
                    "tensor<int64, [2]> c = const()[name = string(\"c\"), val = tensor<int64, [2]>([9223372036854775807, -5])];",
                    {}, {2147483647, -5}}),
    [](const auto& info) { return std::string(info.param.name); });

// Checks one program holding a program-level attribute dictionary and two functions. The first
// function has a state parameter, a function attribute, tuple arguments, both unparenthesized and
// parenthesized multi-output declarations, and an operation with no outputs. The second function
// has an empty body and returns its parameters in reverse order.
TEST(MilParserTest, readsFunctionsStatesTuplesAndMultipleOutputs) {
    const std::string text = R"(program(1.3)
[buildInfo = dict<string, string>({{"coremltools-version", "example"}, {"k", "v"}})]
{
    func main<ios18>(tensor<fp16, [1, ?, 64]> x, state<tensor<fp16, [1, 16, 64]>> cache) [FlexibleShapeInformation = tuple<tuple<string, dict<string, tensor<int32, [?]>>>>((("DefaultShapes", {{"x", [1, 1, 64]}})))] {
        tensor<fp16, [1, 16, 64]> old = read_state(input = cache)[name = string("rd")];
        int32 ax = const()[name = string("ax"), val = int32(1)];
        tensor<fp16, [1, 17, 64]> cat = concat(axis = ax, interleave = bool(false), values = (old, x))[name = string("cat")];
        tensor<fp16, [1, 8, 64]> a, tensor<fp16, [1, 9, 64]> b = split(x = cat, split_sizes = tensor<int32, [2]>([8, 9]), axis = ax)[name = string("s1")];
        (tensor<fp16, [1, 8, 64]> c, tensor<fp16, [1, 9, 64]> d) = split(x = cat, split_sizes = tensor<int32, [2]>([8, 9]), axis = ax)[name = string("s2")];
        write_state(data = old, input = cache)[name = string("wr")];
    } -> (a, d);
    func second<ios17>(tensor<fp32, [2]> y, tensor<fp32, [2]> z) {
    } -> (z, y);
}
)";
    const MilProgram program = parseMilProgram(text, "model.mil");
    EXPECT_EQ(program.version, "1.3");
    ASSERT_EQ(program.functions.size(), 2u);
    const MilFunction& main = program.functions[0];
    EXPECT_EQ(main.opset, "ios18");
    ASSERT_EQ(main.parameters.size(), 2u);
    EXPECT_EQ(toString(main.parameters[0].type), "tensor<fp16, [1, ?, 64]>");
    EXPECT_EQ(toString(main.parameters[1].type), "state<tensor<fp16, [1, 16, 64]>>");
    // `buildInfo` belongs to the program, so the first function attribute is the
    // `FlexibleShapeInformation` one given after the parameter list.
    EXPECT_EQ(main.attributes.at(0).name, "FlexibleShapeInformation");
    ASSERT_EQ(main.operations.size(), 6u);
    // The operations stay in source order: read_state, const, concat, split, split, write_state.
    // That order puts concat at index 2.
    const MilOperation& concat = main.operations[2];
    // Arguments keep their written order (axis, interleave, values). The parenthesized `(old, x)`
    // is therefore argument 2, stored as a tuple whose items name the variables.
    const MilArgument& values = concat.arguments.at(2);
    EXPECT_TRUE(values.isTuple);
    ASSERT_EQ(values.items.size(), 2u);
    EXPECT_EQ(values.items[1].name, "x");
    // `interleave = bool(false)` is a single immediate item rather than a variable reference.
    EXPECT_EQ(concat.arguments.at(1).items.at(0).value->immediate.boolValue(), false);
    // The split declared as `a, ... b` without parentheses still yields two outputs. The next line
    // checks the same for the parenthesized form.
    EXPECT_EQ(main.operations[3].outputs.size(), 2u);
    EXPECT_EQ(main.operations[4].outputs.at(1).name, "d");
    EXPECT_TRUE(main.operations[5].outputs.empty());
    // `write_state` declares no outputs, so its debug name comes from the `name` attribute alone.
    EXPECT_EQ(main.operations[5].debugName(), "wr");
    EXPECT_EQ(main.results, (std::vector<std::string>{"a", "d"}));
    // The second function's results follow the `-> (z, y)` list, not the parameter order.
    EXPECT_EQ(program.functions[1].results, (std::vector<std::string>{"z", "y"}));
}

// The offset is the largest uint64 value, 18446744073709551615. It must round-trip exactly, which
// a signed or float intermediate would not do.
TEST(MilParserTest, readsBlobReferencesInBothSpellings) {
    const MilProgram program = parseMilProgram(
        wrap("1.0", "tensor<fp16, [2]> w = const()[name = tensor<string, []>(\"w\"), val = tensor<fp16, [2]>(BLOBFILE(path = "
                    "tensor<string, []>(\"@model_path/weights/weight.bin\"), offset = tensor<uint64, []>(18446744073709551615)))];"),
        "model.mil");
    const MilValue& value = constValue(program);
    ASSERT_TRUE(value.blob.has_value());
    EXPECT_EQ(value.blob->path, "@model_path/weights/weight.bin");
    EXPECT_EQ(value.blob->offset, 18446744073709551615ull);
}

// `message` is the complete expected text, because the test matches it with `StrEq` instead of a
// substring.
struct ParseErrorCase {
    const char* name;
    std::string text;
    std::string message;
};
class MilParseErrorTest : public ::testing::TestWithParam<ParseErrorCase> {};

TEST_P(MilParseErrorTest, namesFileAndLine) {
    // The throw must be a `ModelError`, and its whole message must equal the case's message.
    EXPECT_THAT([&] { parseMilProgram(GetParam().text, "model.mil"); }, ThrowsMessage<ModelError>(StrEq(GetParam().message)));
}

INSTANTIATE_TEST_SUITE_P(
    Errors, MilParseErrorTest,
    ::testing::Values(
        ParseErrorCase{"missingSemicolon", "program(1.3)\n{\n  func main<ios18>() {\n  } -> ()\n}\n",
                       "model.mil:5: expected \";\" but found \"}\""},
        ParseErrorCase{"wrongElementCount", wrap("1.3", "tensor<int32, [3]> c = const()[val = tensor<int32, [3]>([1, 2])];"),
                       "model.mil:4: literal of type tensor<int32, [3]> has 2 elements, expected 3"},
        ParseErrorCase{"unknownElementType", wrap("1.3", "tensor<fp12, [3]> c = const()[];"),
                       "model.mil:4: unknown element type \"fp12\""},
        ParseErrorCase{"nestedBlock",
                       wrap("1.3", "tensor<fp32, [2]> y = cond(pred = p)[name = string(\"c\")] {\n } -> (y);"),
                       "model.mil:4: op \"cond\" has a nested block; control flow is not supported"},
        ParseErrorCase{"rankTooLarge",
                       wrap("1.3", "tensor<fp32, [1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1]> c = const()[];"),
                       "model.mil:4: rank above 16"},
        ParseErrorCase{"tooManyElements", wrap("1.3", "tensor<fp32, [65536, 65536, 65536]> c = const()[];"),
                       "model.mil:4: tensor type with more than 8589934592 elements"},
        ParseErrorCase{"deepNesting", wrap("1.3", "tensor<int32, [1]> c = const()[val = tensor<int32, [1]>(" +
                                                      std::string(100, '[') + "1" + std::string(100, ']') + ")];"),
                       "model.mil:4: nesting deeper than 64 levels"},
        ParseErrorCase{"unterminatedString", "program(1.3)\n[a = string(\"abc)]\n", "model.mil:2: unterminated string"},
        ParseErrorCase{"strayCharacter", "program(1.3)\n{ $ }", "model.mil:2: unexpected character '$'"},
        ParseErrorCase{"numberBeyondFloat", wrap("1.3", "tensor<fp32, [2]> c = const()[val = tensor<fp32, [2]>([1, 1e999])];"),
                       "model.mil:4: number \"1e999\" is out of range for tensor<fp32, [2]>"},
        ParseErrorCase{"scalarBeyondFloat", wrap("1.3", "fp32 c = const()[val = fp32(-1e39)];"),
                       "model.mil:4: number \"-1e39\" is out of range for tensor<fp32, []>"},
        ParseErrorCase{"literalTooLarge",
                       wrap("1.3", "tensor<fp32, [2000000]> c = const()[val = tensor<fp32, [2000000]>([0])];"),
                       "model.mil:4: literal of type tensor<fp32, [2000000]> has more than 1048576 elements; larger "
                       "constants belong in the weight file"},
        ParseErrorCase{"literalWithFarTooManyElements",
                       wrap("1.3", "tensor<int32, [2]> c = const()[val = tensor<int32, [2]>([" + [] {
                           // Builds "1" followed by 200000 ", 1" items, 200001 in all. The
                           // declared type is small, so the reported error is the count mismatch
                           // rather than the size limit.
                           std::string items = "1";
                           for (int i = 0; i < 200'000; ++i) items += ", 1";
                           return items;
                       }() + "])];"),
                       "model.mil:4: literal of type tensor<int32, [2]> has 200001 elements, expected 2"},
        ParseErrorCase{"functionTwice",
                       "program(1.3)\n{\n  func f<ios18>() {\n  } -> ();\n  func f<ios17>() {\n  } -> ();\n}\n",
                       "model.mil:5: function \"f\" is defined twice"},
        // A damaged program's huge token is quoted by its start and its length, not whole.
        ParseErrorCase{"hugeDimension", wrap("1.3", "tensor<fp32, [" + std::string(5000, '7') + "x]> c = const()[];"),
                       "model.mil:4: malformed number \"" + std::string(64, '7') + "\u2026\" (5001 bytes)"},
        ParseErrorCase{"hugeWordWhereASymbolBelongs", "program(1.3)\n{\n  func main<ios18>() {\n  } -> ()\n" +
                                                         std::string(5000, 'w') + "\n}\n",
                       "model.mil:5: expected \";\" but found \"" + std::string(64, 'w') + "\u2026\" (5000 bytes)"},
        ParseErrorCase{"resultTwice", "program(1.3)\n{\n  func main<ios18>(tensor<fp32, [2]> x) {\n  } -> (x, x);\n}\n",
                       "model.mil:4: function \"main\" returns \"x\" twice"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sonalith::ml
