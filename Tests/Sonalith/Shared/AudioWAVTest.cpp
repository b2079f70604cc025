/*
 * Tests AudioWAV::data, which turns float samples into a mono 16-bit PCM WAV image: a 44-byte
 * header followed by one little-endian int16 per sample. The helpers read that layout back, u32At
 * for header fields and samplesOf for the sample area, so tests can check single fields and mapped
 * values instead of whole byte strings. The cases cover header sizes, how the sample rate is
 * stored, clamping and scaling of samples, optional peak normalisation, and refusal of rates
 * outside 0 to 2147483647.
 */
#include "Sonalith/Shared/AudioWAV.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace sonalith {
namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;

// Assembles a little-endian unsigned 32-bit value from the four bytes at offset; offset + 3 must
// lie inside the vector, as operator[] is unchecked.
uint32_t u32At(const std::vector<uint8_t>& bytes, size_t offset) {
    return uint32_t{bytes[offset]} | uint32_t{bytes[offset + 1]} << 8 | uint32_t{bytes[offset + 2]} << 16 |
           uint32_t{bytes[offset + 3]} << 24;
}

// Reads int16 samples from byte 44 onward, low byte first; a trailing odd byte is skipped by the i
// + 1 bound.
std::vector<int16_t> samplesOf(const std::vector<uint8_t>& bytes) {
    std::vector<int16_t> samples;
    for (size_t i = 44; i + 1 < bytes.size(); i += 2) {
        samples.push_back(static_cast<int16_t>(uint16_t{bytes[i]} | uint16_t{bytes[i + 1]} << 8));
    }
    return samples;
}

TEST(AudioWAVTest, headerOfAnEmptyClipAt16kHz) {
    const std::vector<uint8_t> bytes = AudioWAV::data({}, 16000.0, false);
    // With no samples the RIFF size is 36 (the 44-byte image minus the 8-byte RIFF header) and the
    // data size is 0. After "fmt " come chunk size 16, format 1, one channel, the rate, byte rate
    // = rate × 2, block align 2 and 16 bits per sample.
    const std::vector<uint8_t> expected{
        'R', 'I', 'F', 'F', 36, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
        16, 0, 0, 0, 1, 0, 1, 0,
        0x80, 0x3E, 0, 0,    // 16,000
        0x00, 0x7D, 0, 0,    // 32,000
        2, 0, 16, 0, 'd', 'a', 't', 'a', 0, 0, 0, 0};
    EXPECT_EQ(bytes, expected);
}

TEST(AudioWAVTest, sizeFieldsCountTheSamples) {
    const std::vector<float> samples(5, 0.0F);
    const std::vector<uint8_t> bytes = AudioWAV::data(samples, 22050.7, false);
    // Five samples give 10 data bytes and 54 in all, so the RIFF size is 54 − 8 = 46. The rate
    // field truncates 22050.7 to 22050, but the byte rate 44101 is 22050.7 × 2 = 44101.4
    // truncated, so it comes from the unrounded rate and not from 22050 × 2.
    ASSERT_EQ(bytes.size(), 54U);
    EXPECT_EQ(u32At(bytes, 4), 46U);
    EXPECT_EQ(u32At(bytes, 24), 22050U);
    EXPECT_EQ(u32At(bytes, 28), 44101U);
    EXPECT_EQ(u32At(bytes, 40), 10U);
}

struct MappingCase {
    const char* name;
    std::vector<float> samples;
    bool normalize;
    std::vector<int16_t> expected;
};

class AudioWAVMappingTest : public ::testing::TestWithParam<MappingCase> {};

TEST_P(AudioWAVMappingTest, mapsSamplesToSixteenBits) {
    EXPECT_EQ(samplesOf(AudioWAV::data(GetParam().samples, 16000.0, GetParam().normalize)), GetParam().expected);
}

// Samples scale by 32767 and truncate toward zero: 0.5 gives 16383.5 → 16383, and values beyond ±1
// clamp to ±32767, so −32768 never appears. With normalize the peak magnitude maps to 1, so {0.25,
// −0.5} becomes {0.5, −1} → {16383, −32767}. All-zero input stays zero, and NaN is written as 0.
INSTANTIATE_TEST_SUITE_P(
    Samples, AudioWAVMappingTest,
    ::testing::Values(
        MappingCase{"clipsAndTruncates", {1.5F, 1.0F, 0.5F, -1.0F, -2.0F}, false, {32767, 32767, 16383, -32767, -32767}},
        MappingCase{"normalisesToThePeak", {0.25F, -0.5F}, true, {16383, -32767}},
        MappingCase{"leavesSilenceAlone", {0.0F, 0.0F}, true, {0, 0}},
        MappingCase{"withoutNormalising", {0.25F, -0.5F}, false, {8191, -16383}},
        MappingCase{"notANumberIsSilence", {std::numeric_limits<float>::quiet_NaN()}, false, {0}}),
    [](const auto& info) { return std::string(info.param.name); });

// Both just-outside ends of the range are checked, and the message shows the refused rate as
// decimal text with one decimal place, e.g. 2147483648.0.
TEST(AudioWAVTest, refusesRatesItsHeaderCannotHold) {
    EXPECT_THAT([] { AudioWAV::data({}, 2147483648.0, false); },
                ThrowsMessage<AudioWAVError>(StrEq("WAV sample rate out of range: 2147483648.0 (must be 0 to 2147483647 Hz)")));
    EXPECT_THAT([] { AudioWAV::data({}, -1.0, false); },
                ThrowsMessage<AudioWAVError>(StrEq("WAV sample rate out of range: -1.0 (must be 0 to 2147483647 Hz)")));
}

}  // namespace
}  // namespace sonalith
