/*
 * Checks that UUID::random sets the version-4 and variant bits and differs across calls, that
 * uuidString writes upper-case hex in 8-4-4-4-12 groups, and that parse reads either case back
 * while refusing any other shape.
 */
#include "Sonalith/Shared/UUID.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

namespace sonalith {
namespace {

TEST(UUIDTest, randomIsVersionFourInUpperCaseGroups) {
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        const UUID value = UUID::random();
        // The high nibble of byte 6 is the version, shown as the "4" that starts the third group.
        EXPECT_EQ(value.bytes[6] >> 4, 4);
        // Top bits 10 make the fourth group start with 8, 9, A or B.
        EXPECT_EQ(value.bytes[8] & 0xC0, 0x80);  // RFC 4122 variant
        const std::string text = value.uuidString();
        EXPECT_THAT(text, ::testing::MatchesRegex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}"));
        seen.insert(text);
    }
    // All 64 strings must be distinct; with 122 random bits a collision would point to a fault,
    // not to chance.
    EXPECT_EQ(seen.size(), 64U);
}

TEST(UUIDTest, textReadsBackToTheSameValueInEitherCase) {
    const UUID value = UUID::random();
    EXPECT_EQ(UUID::parse(value.uuidString()), value);

    const auto lower = UUID::parse("3f2504e0-4f89-41d3-9a0c-0305e82c3301");
    ASSERT_TRUE(lower.has_value());
    EXPECT_EQ(lower->uuidString(), "3F2504E0-4F89-41D3-9A0C-0305E82C3301");
    EXPECT_EQ(lower->bytes[0], 0x3F);
    EXPECT_EQ(lower->bytes[15], 0x01);
}

TEST(UUIDTest, parseRefusesEveryOtherText) {
    // Refused: empty text, 35 and 37 characters, a non-hex "G", a misplaced hyphen, a leading
    // space and braces.
    for (const char* text : {"", "3F2504E0-4F89-41D3-9A0C-0305E82C330", "3F2504E0-4F89-41D3-9A0C-0305E82C33011",
                             "3F2504E0-4F89-41D3-9A0C-0305E82C330G", "3F2504E04F89-41D3-9A0C-0305E82C3301-",
                             " 3F2504E0-4F89-41D3-9A0C-0305E82C330", "{3F2504E0-4F89-41D3-9A0C-0305E82C33}"}) {
        EXPECT_EQ(UUID::parse(text), std::nullopt) << text;
    }
    // A view into a longer text is read by its own length only.
    const std::string longer = "3F2504E0-4F89-41D3-9A0C-0305E82C3301XYZ";
    EXPECT_TRUE(UUID::parse(std::string_view(longer).substr(0, 36)).has_value());
}

}  // namespace
}  // namespace sonalith
