/*
 * Checks clip decoding: which decoded byte counts `decodeClipBytes` accepts, that it refuses
 * Base64 with a line break or a cut-off end, and how `samplesFromPcm16` turns little-endian 16-bit
 * pairs into floats divided by 32768.
 */
#include "KestSpeech/ClipDecoding.hpp"

#include "Support/Base64Text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

// `byteCount` zero bytes as Base64.
std::string base64Of(size_t byteCount) { return sonalith::testsupport::base64Encode(std::string(byteCount, '\0')); }

// `bytes` is the clip's decoded size, and `accepted` says whether `decodeClipBytes` must return a
// value for it.
struct SizeCase {
    size_t bytes;
    bool accepted;
};

class ClipSizeTest : public ::testing::TestWithParam<SizeCase> {};

TEST_P(ClipSizeTest, acceptsEvenClipsFromPointThreeToOneHundredTwentySeconds) {
    const auto bytes = kest::decodeClipBytes(base64Of(GetParam().bytes));
    EXPECT_EQ(bytes.has_value(), GetParam().accepted);
    if (bytes) {
        EXPECT_EQ(bytes->size(), GetParam().bytes);
    }
}

// 9600 bytes (4800 samples) and 3840000 bytes are the smallest and largest accepted; 9598 falls
// below, 9601 is odd, 3840002 lies above, and 0 is the empty clip.
INSTANTIATE_TEST_SUITE_P(Sizes, ClipSizeTest,
                         ::testing::Values(SizeCase{9'598, false}, SizeCase{9'600, true}, SizeCase{9'601, false},
                                           SizeCase{3'840'000, true}, SizeCase{3'840'002, false}, SizeCase{0, false}),
                         [](const auto& info) { return "bytes" + std::to_string(info.param.bytes); });

TEST(ClipDecoding, refusesNonStrictBase64) {
    std::string text = base64Of(9'600);
    EXPECT_TRUE(kest::decodeClipBytes(text).has_value());
    EXPECT_FALSE(kest::decodeClipBytes(text.substr(0, 4) + "\n" + text.substr(4)).has_value());
    // 9602 bytes leave a remainder of 2 modulo 3, so their padded Base64 has 12804 characters;
    // dropping the last leaves 12803, not a multiple of four.
    EXPECT_FALSE(kest::decodeClipBytes(base64Of(9'602).substr(0, base64Of(9'602).size() - 1)).has_value());
}

TEST(ClipDecoding, scalesLittleEndianSixteenBitSamples) {
    // Low byte first: 0x8000 is -32768 and maps to exactly -1; 0x7FFF is 32767; 0x0001 is 1;
    // 0xFFFF is -1; 0x0000 is 0.
    const std::vector<uint8_t> bytes{0x00, 0x80, 0xFF, 0x7F, 0x01, 0x00, 0xFF, 0xFF, 0x00, 0x00};
    const auto samples = kest::samplesFromPcm16(bytes);
    ASSERT_EQ(samples.size(), 5u);
    EXPECT_EQ(samples[0], -1.0f);
    EXPECT_EQ(samples[1], 32767.0f / 32768.0f);
    EXPECT_EQ(samples[2], 1.0f / 32768.0f);
    EXPECT_EQ(samples[3], -1.0f / 32768.0f);
    EXPECT_EQ(samples[4], 0.0f);
}

}  // namespace
