/*
 * Tests the two Base64 decoders. base64Decode accepts only standard-alphabet text in whole, padded
 * four-character groups and returns no value for anything else.
 * base64DecodeIgnoringUnknownCharacters first drops characters outside the alphabet and then holds
 * what remains to the same rules. Each table row pairs an input with the expected bytes, held in a
 * string, or with no value when the text must be refused.
 */
#include "Sonalith/Shared/Base64.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

struct DecodeCase {
    const char* name;
    std::string text;
    std::optional<std::string> bytes;  // no value: the text must be refused
};

class Base64DecodeTest : public ::testing::TestWithParam<DecodeCase> {};

// For refused rows only the absence of a value is checked; for accepted rows the bytes are
// compared as a string, so high bytes such as 0xff compare exactly.
TEST_P(Base64DecodeTest, decodesOnlyStrictStandardBase64) {
    const auto decoded = sonalith::base64Decode(GetParam().text);
    if (!GetParam().bytes) {
        EXPECT_FALSE(decoded.has_value());
        return;
    }
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(std::string(decoded->begin(), decoded->end()), *GetParam().bytes);
}

// Refusals cover unpadded tails ("Zg", "Zm8"), any whitespace, the URL-safe '-' and '_', padding
// followed by more data, three or four pad characters, and a NUL byte, which needs the explicit
// length 4 to stay in the string.
INSTANTIATE_TEST_SUITE_P(
    Vectors, Base64DecodeTest,
    ::testing::Values(
        DecodeCase{"empty", "", ""}, DecodeCase{"twoPads", "Zg==", "f"}, DecodeCase{"onePad", "Zm8=", "fo"},
        DecodeCase{"noPad", "Zm9v", "foo"}, DecodeCase{"rfcLongest", "Zm9vYmFy", "foobar"},
        DecodeCase{"plusAndSlash", "+/+/", "\xfb\xff\xbf"},
        DecodeCase{"allBytesHigh", "//8=", "\xff\xff"},
        DecodeCase{"missingPadding", "Zg", std::nullopt}, DecodeCase{"missingOnePad", "Zm8", std::nullopt},
        DecodeCase{"lineBreak", "Zm9v\nYmFy", std::nullopt}, DecodeCase{"crlf", "Zm9v\r\n", std::nullopt},
        DecodeCase{"space", "Zm9v YmFy", std::nullopt}, DecodeCase{"urlAlphabet", "-_-_", std::nullopt},
        DecodeCase{"padInMiddle", "Zg==Zm9v", std::nullopt}, DecodeCase{"padThenData", "Zm=v", std::nullopt},
        DecodeCase{"threePads", "Z===", std::nullopt}, DecodeCase{"onlyPads", "====", std::nullopt},
        DecodeCase{"nulByte", std::string("Zm9\0", 4), std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Base64LenientDecodeTest, skipsCharactersOutsideTheAlphabet) {
    const auto asText = [](std::string_view text) {
        const auto bytes = sonalith::base64DecodeIgnoringUnknownCharacters(text);
        return bytes ? std::optional<std::string>(std::string(bytes->begin(), bytes->end())) : std::nullopt;
    };
    EXPECT_EQ(asText("Zm9v\nYmFy"), "foobar");
    EXPECT_EQ(asText(" Zm9v\r\nYm Fy\t"), "foobar");
    // Unknown characters are skipped even between the two pad characters, and "*" leaves nothing,
    // which decodes to empty bytes rather than to no value.
    EXPECT_EQ(asText("Zg=\n="), "f");
    EXPECT_EQ(asText("*"), "");
    // What is left must still be whole, correctly padded quanta.
    EXPECT_EQ(asText("Zm9\nv Zg"), std::nullopt);
    EXPECT_EQ(asText("Zg==Zm9v"), std::nullopt);
}

}  // namespace
