/*
 * Checks that printableText keeps printable text, multibyte UTF-8 included, as it is; writes each
 * control byte, DEL, each byte of an encoded C1 control and each malformed byte as an uppercase
 * \xNN escape; and, past a byte limit, cuts the text and appends an ellipsis.
 */
#include "Platform/Base/PrintableText.hpp"

#include <gtest/gtest.h>

namespace sonalith {
namespace {

struct PrintableCase {
    const char* name;
    std::string text;
    size_t maxBytes;
    std::string shown;
};

class PrintableTextTest : public ::testing::TestWithParam<PrintableCase> {};

TEST_P(PrintableTextTest, escapesWhatATerminalWouldActOn) {
    EXPECT_EQ(printableText(GetParam().text, GetParam().maxBytes), GetParam().shown);
}

// npos as the byte limit asks for no cut at all.
constexpr size_t wholeText = std::string_view::npos;

// In cutOnScalarBoundary, é fills bytes 2 and 3, so a limit of 3 would split it and only "ab" is
// kept before the ellipsis; in c1ControlScalar, U+009B encodes as C2 9B and both bytes are
// escaped.
INSTANTIATE_TEST_SUITE_P(
    Cases, PrintableTextTest,
    ::testing::Values(
        PrintableCase{"plainTextUnchanged", "\\data\\ caf\u00e9 \u4e2d\u6587", wholeText, "\\data\\ caf\u00e9 \u4e2d\u6587"},
        PrintableCase{"c0Controls", std::string("a\0b\tc\nd\re", 9), wholeText, "a\\x00b\\x09c\\x0Ad\\x0De"},
        PrintableCase{"terminalEscape", "\x1b[31mred\x1b[0m\x7f", wholeText, "\\x1B[31mred\\x1B[0m\\x7F"},
        PrintableCase{"c1ControlScalar", "a\u009b2Jb", wholeText, "a\\xC2\\x9B2Jb"},
        PrintableCase{"malformedBytes", "bro\xff" "ken\xc3", wholeText, "bro\\xFFken\\xC3"},
        PrintableCase{"cutAfterLimit", "abcdef", 4, "abcd\u2026"},
        PrintableCase{"cutOnScalarBoundary", "ab\u00e9cd", 3, "ab\u2026"},
        PrintableCase{"noCutAtExactLength", "abcd", 4, "abcd"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sonalith
