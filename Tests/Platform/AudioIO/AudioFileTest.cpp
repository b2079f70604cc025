/*
 * Writes WAV files with writeWavFile and reads them back through AudioFile. It checks that frames
 * come out deinterleaved into a PcmBuffer, chunk by chunk, and that the 16-bit writer clips. It
 * also checks the exact messages for open and write errors. Rates are accepted only from 1000 to
 * 768000 Hz, both when written by the writer and when declared in hand-built headers, including
 * values too large for a signed 32-bit int.
 */
#include "Platform/AudioIO/AudioFile.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "Platform/AudioIO/AudioIOError.hpp"
#include "Platform/AudioIO/WavFileWriter.hpp"
#include "Support/TestFiles.hpp"

namespace sonalith::audioio {
namespace {

using ::testing::StartsWith;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

class AudioFileTest : public ::testing::Test {
protected:
    sonalith::testsupport::TemporaryDirectory directory_;
    // This refers into directory_, which is built first because it is declared first.
    const std::filesystem::path& folder_ = directory_.path();
};

TEST_F(AudioFileTest, readsWrittenStereoFramesDeinterleavedInChunks) {
    const auto path = folder_ / "stereo.wav";
    std::vector<float> interleaved;
    for (int i = 0; i < 10; ++i) {
        // Multiples of 1/16 are exact in float, so the float32 round trip below can be compared
        // value for value. The right channel is the left one negated.
        interleaved.push_back(static_cast<float>(i) / 16.0F);
        interleaved.push_back(-static_cast<float>(i) / 16.0F);
    }
    writeWavFile(path, 22050, 2, interleaved, WavEncoding::float32);
    // Exactly one entry in the folder shows the writer left nothing but the WAV file.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder_), std::filesystem::directory_iterator()), 1)
        << "a temporary file was left beside the WAV file";

    AudioFile file(path);
    // The processing format is the standard float layout at the file's rate and channel count.
    EXPECT_EQ(file.processingFormat(), AudioFormat::standard(22050.0, 2));
    EXPECT_EQ(file.length(), 10);
    auto buffer = PcmBuffer::make(file.processingFormat(), 4);
    ASSERT_TRUE(buffer);

    std::vector<float> left;
    std::vector<float> right;
    while (true) {
        // It asks for 8 frames, but the buffer holds 4, so 10 frames arrive as 4, 4 and 2, and
        // then a read of 0 ends the loop.
        file.read(*buffer, 8);
        if (buffer->frameLength() == 0) {
            break;
        }
        EXPECT_LE(buffer->frameLength(), 4U);
        for (uint32_t i = 0; i < buffer->frameLength(); ++i) {
            left.push_back(buffer->floatData(0)[i]);
            right.push_back(buffer->floatData(1)[i]);
        }
    }
    ASSERT_EQ(left.size(), 10U);
    EXPECT_EQ(file.framePosition(), 10);
    for (size_t i = 0; i < 10; ++i) {
        EXPECT_FLOAT_EQ(left[i], interleaved[2 * i]);
        EXPECT_FLOAT_EQ(right[i], interleaved[2 * i + 1]);
    }
}

TEST_F(AudioFileTest, pcm16WriterClipsOutOfRangeSamples) {
    const auto path = folder_ / "clip.wav";
    const std::vector<float> samples{2.0F, -2.0F, 0.5F};
    // With the default encoding, the writer has to clip ±2.0 to full scale. The 1e-4 tolerance is
    // a few 16-bit steps, since 1/32768 is about 3.05e-5.
    writeWavFile(path, 8000, 1, samples);
    AudioFile file(path);
    auto buffer = PcmBuffer::make(file.processingFormat(), 3);
    file.read(*buffer, 3);
    ASSERT_EQ(buffer->frameLength(), 3U);
    EXPECT_NEAR(buffer->floatData(0)[0], 1.0F, 1e-4F);
    EXPECT_NEAR(buffer->floatData(0)[1], -1.0F, 1e-4F);
    EXPECT_NEAR(buffer->floatData(0)[2], 0.5F, 1e-4F);
}

TEST_F(AudioFileTest, missingFileIsAnOpenError) {
    const auto path = folder_ / "missing.wav";
    // Only the start of the message is fixed; the system's error text after the colon is not
    // checked.
    EXPECT_THAT([&] { AudioFile file(path); },
                ThrowsMessage<AudioIOError>(StartsWith("Cannot open audio file \"" + path.string() + "\": ")));
}

TEST_F(AudioFileTest, writerRefusesBadLayouts) {
    const auto path = folder_ / "bad.wav";
    const std::vector<float> three{0.0F, 0.0F, 0.0F};
    // Three samples cannot fill whole frames of two channels. The message names both counts.
    EXPECT_THAT([&] { writeWavFile(path, 16000, 2, three); },
                ThrowsMessage<AudioIOError>(StrEq("Cannot write audio file \"" + path.string() +
                                                  "\": sample count 3 is not a multiple of the channel count 2")));
    EXPECT_THAT([&] { writeWavFile(path, 0, 1, three); },
                ThrowsMessage<AudioIOError>(StrEq("Cannot write audio file \"" + path.string() +
                                                  "\": sample rate and channel count must be positive (got 0 Hz, 1 channels)")));
    // Neither refused write left a file behind, not even a partial one.
    EXPECT_FALSE(std::filesystem::exists(path));
}

struct RateCase {
    const char* name;
    int sampleRateHz;
    std::string problem;  // empty: the file opens
};

// PrintTo makes gtest show the case's name in failure output instead of the structure's bytes.
void PrintTo(const RateCase& c, std::ostream* out) { *out << c.name; }

class AudioFileRateTest : public AudioFileTest, public ::testing::WithParamInterface<RateCase> {};

// A header's rate decides how many samples a conversion makes: a few hundred bytes declared at
// 1 Hz would become millions of samples at 16 kHz, so a rate no audio has is refused at the open.
TEST_P(AudioFileRateTest, opensOnlyRatesAudioHas) {
    const auto path = folder_ / "rate.wav";
    // The writer takes these rates; the refusal is expected only when the file is opened.
    writeWavFile(path, GetParam().sampleRateHz, 1, std::vector<float>(100, 0.25F));
    if (GetParam().problem.empty()) {
        EXPECT_EQ(AudioFile(path).processingFormat().sampleRate, GetParam().sampleRateHz);
        return;
    }
    EXPECT_THAT([&] { AudioFile file(path); },
                ThrowsMessage<AudioIOError>(StrEq("Cannot open audio file \"" + path.string() + "\": " + GetParam().problem)));
}

// Both bounds are tried from each side: 999 and 768001 are refused, while 1000 and 768000 open.
INSTANTIATE_TEST_SUITE_P(
    Rates, AudioFileRateTest,
    ::testing::Values(RateCase{"oneHertz", 1, "sample rate 1 Hz is out of range (must be 1000 to 768000 Hz)"},
                      RateCase{"justBelowTheLowest", 999, "sample rate 999 Hz is out of range (must be 1000 to 768000 Hz)"},
                      RateCase{"lowest", 1000, ""}, RateCase{"telephony", 8000, ""}, RateCase{"highest", 768000, ""},
                      RateCase{"justAboveTheHighest", 768001,
                               "sample rate 768001 Hz is out of range (must be 1000 to 768000 Hz)"}),
    [](const auto& info) { return std::string(info.param.name); });

// A WAV header holds its rate in 32 bits, and libsndfile keeps it in an int: a rate past 2^31
// failed its open with "Internal error : SF_INFO struct incomplete.", which does not say what is
// wrong. The refusal names the rate the header declares, whole.
struct HeaderRateCase {
    const char* name;
    uint32_t sampleRateHz;
    bool hasChunkBeforeFormat;
};

void PrintTo(const HeaderRateCase& c, std::ostream* out) { *out << c.name; }

// Writes the low `bytes` bytes of `value`, least significant first, as RIFF fields are stored.
std::string littleEndian(uint32_t value, int bytes) {
    std::string text;
    for (int i = 0; i < bytes; ++i) text += static_cast<char>((value >> (8 * i)) & 0xFF);
    return text;
}

// A 16-bit mono PCM WAV file of ten silent samples declaring `sampleRateHz`.
std::string wavDeclaring(uint32_t sampleRateHz, bool hasChunkBeforeFormat) {
    // The LIST chunk declares 5 bytes ("INFOx") and is followed by one zero pad byte, because RIFF
    // chunks are padded to an even length. The format chunk therefore does not come first.
    const std::string list = hasChunkBeforeFormat ? "LIST" + littleEndian(5, 4) + "INFOx" + std::string(1, '\0') : "";
    // This is a 16-byte format chunk: format tag 1, one channel, the rate, a byte rate of rate × 2
    // (two bytes per mono 16-bit frame), block align 2 and 16 bits per sample.
    const std::string format = "fmt " + littleEndian(16, 4) + littleEndian(1, 2) + littleEndian(1, 2) +
                               littleEndian(sampleRateHz, 4) + littleEndian(sampleRateHz * 2, 4) + littleEndian(2, 2) +
                               littleEndian(16, 2);
    // Twenty zero bytes are the ten silent 16-bit samples.
    const std::string data = "data" + littleEndian(20, 4) + std::string(20, '\0');
    const std::string body = "WAVE" + list + format + data;
    // The RIFF size counts everything after the size field, which is `body`.
    return "RIFF" + littleEndian(static_cast<uint32_t>(body.size()), 4) + body;
}

class AudioFileHeaderRateTest : public AudioFileTest, public ::testing::WithParamInterface<HeaderRateCase> {};

TEST_P(AudioFileHeaderRateTest, namesTheRateTheHeaderDeclares) {
    const auto path = folder_ / "rate.wav";
    // The header bytes are written directly, so the rate reaches AudioFile exactly as declared.
    sonalith::testsupport::writeFile(path, wavDeclaring(GetParam().sampleRateHz, GetParam().hasChunkBeforeFormat));
    EXPECT_THAT([&] { AudioFile file(path); },
                ThrowsMessage<AudioIOError>(StrEq("Cannot open audio file \"" + path.string() + "\": sample rate " +
                                                  std::to_string(GetParam().sampleRateHz) +
                                                  " Hz is out of range (must be 1000 to 768000 Hz)")));
}

INSTANTIATE_TEST_SUITE_P(
    Rates, AudioFileHeaderRateTest,
    ::testing::Values(HeaderRateCase{"threeMegahertz", 3000000, false}, HeaderRateCase{"twoToThe31", 2147483648u, false},
                      HeaderRateCase{"fourGigahertz", 4000000000u, false},
                      HeaderRateCase{"fourGigahertzAfterAListChunk", 4000000000u, true},
                      HeaderRateCase{"theLargest", 4294967295u, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AudioFileTest, aFolderIsRefusedAsAFolder) {
    // A folder is refused with the system's own "Is a directory" text.
    EXPECT_THAT([&] { AudioFile file(folder_); },
                ThrowsMessage<AudioIOError>(StrEq("Cannot open audio file \"" + folder_.string() + "\": Is a directory")));
}

}  // namespace
}  // namespace sonalith::audioio
