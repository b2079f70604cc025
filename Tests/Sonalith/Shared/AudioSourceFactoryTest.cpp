/*
 * Tests AudioSourceFactory::makeDiskBackedSource, which converts an audio file to one float per
 * sample at a requested rate and stores the result in a raw temporary file behind a
 * DiskBackedAudioSampleSource. The fixture points TMPDIR at a private tmp folder, so each test can
 * list exactly the temporary files the factory left behind. The tests check the file's name, size,
 * permissions and content, and check that every failure path removes it: a missing input, a NaN in
 * the input, a failed converter and a write cut short. A parameterized case checks the converter's
 * output buffer size for several input rates.
 */
#include "Sonalith/Shared/AudioSourceFactory.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <numbers>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "Platform/AudioIO/WavFileWriter.hpp"
#include "Platform/DSP/Fft.hpp"
#include "Sonalith/Shared/AudioSourceError.hpp"
#include "Support/ScopedEnvironment.hpp"
#include "Support/TestFiles.hpp"

namespace sonalith {
namespace {

using ::testing::AllOf;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

// Points $TMPDIR at a fresh folder for the test, so the temporary files are the test's to count.
class AudioSourceFactoryTest : public ::testing::Test {
protected:
    // TMPDIR already names this folder once the members are built, but the folder must exist
    // before the factory creates files in it.
    void SetUp() override { std::filesystem::create_directory(folder_ / "tmp"); }

    std::vector<std::filesystem::path> temporaryFiles() const {
        std::vector<std::filesystem::path> files;
        for (const auto& entry : std::filesystem::directory_iterator(folder_ / "tmp")) {
            files.push_back(entry.path());
        }
        return files;
    }

    // Writes a 440 Hz sine at half amplitude, identical in both channels. The frame count is
    // truncated, so 0.1 s gives 4410 frames.
    std::filesystem::path writeStereo44k1(double seconds) {
        const auto frames = static_cast<int>(44100 * seconds);
        std::vector<float> interleaved;
        interleaved.reserve(static_cast<size_t>(frames) * 2);
        for (int i = 0; i < frames; ++i) {
            const auto value = static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * 440.0 * i / 44100.0));
            interleaved.push_back(value);
            interleaved.push_back(value);
        }
        const auto path = folder_ / "stereo.wav";
        audioio::writeWavFile(path, 44100, 2, interleaved);
        return path;
    }

    testsupport::TemporaryDirectory directory_;
    // folder_ refers into directory_, so directory_ must be declared first. temporaryFolder_ reads
    // folder_, so it must come after it.
    const std::filesystem::path& folder_ = directory_.path();
    testsupport::ScopedEnvironment temporaryFolder_{"TMPDIR", (folder_ / "tmp").string()};
};

TEST_F(AudioSourceFactoryTest, tenSecondsOfStereo44k1BecomeA16kSourceOnDisk) {
    const auto input = writeStereo44k1(10.0);
    const DiskBackedSourceResult result = AudioSourceFactory().makeDiskBackedSource(input, 16000);
    const DiskBackedAudioSampleSource& source = result.source;

    // 10 s at 16000 Hz gives 160000 samples. The tolerance of 2 allows for the resampler's edges.
    EXPECT_NEAR(static_cast<double>(source.sampleCount()), 160000.0, 2.0);
    EXPECT_GE(result.loadDuration, 0.0);
    const auto files = temporaryFiles();
    ASSERT_EQ(files.size(), 1U);
    EXPECT_EQ(files[0], source.fileURL());
    EXPECT_EQ(std::filesystem::file_size(files[0]), static_cast<uintmax_t>(source.sampleCount()) * 4);
    // The name must carry an uppercase version-4 UUID: a 4 opens the third group and 8, 9, A or B
    // opens the fourth.
    EXPECT_TRUE(std::regex_match(files[0].filename().string(),
                                 std::regex("sonalith-streaming-[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-"
                                            "[0-9A-F]{12}\\.raw")))
        << files[0];

    // The tone survives: the spectrum of a window from the middle peaks at 440 Hz.
    const int n = 8192;
    std::vector<float> window(n);
    // The window starts at sample 80000, 5 s into the recording, well away from either edge.
    source.copySamples(window.data(), 80000, n);
    dsp::Fft fft(n);
    std::vector<float> power(static_cast<size_t>(fft.binCount()));
    fft.powerSpectrum(window, power);
    const auto peak = std::max_element(power.begin(), power.end()) - power.begin();
    // Each bin spans 16000/8192 ≈ 1.95 Hz, so 440 Hz lands near bin 225. The test allows one bin
    // of error either way.
    EXPECT_NEAR(static_cast<double>(peak) * 16000.0 / n, 440.0, 16000.0 / n);

    source.cleanup();
    EXPECT_TRUE(temporaryFiles().empty());
}

// The converted recording sits in a folder that other users may read: it is its owner's alone,
// whatever the umask would let through.
TEST_F(AudioSourceFactoryTest, theTemporaryFileIsReadableByItsOwnerOnly) {
    const auto input = writeStereo44k1(0.5);
    // With the umask at 0, any restriction on the file's mode must come from the factory itself.
    // The mask is restored on both the success and the exception path.
    const mode_t previousMask = umask(0);
    std::optional<DiskBackedSourceResult> result;
    try {
        result.emplace(AudioSourceFactory().makeDiskBackedSource(input, 16000));
    } catch (...) {
        umask(previousMask);
        throw;
    }
    umask(previousMask);
    struct stat status {};
    ASSERT_EQ(stat(result->source.fileURL().c_str(), &status), 0);
    // The 07777 mask keeps the setuid, setgid and sticky bits in the comparison, so none of them
    // may be set either.
    EXPECT_EQ(status.st_mode & 07777, mode_t{0600});
    result->source.cleanup();
}

TEST_F(AudioSourceFactoryTest, unreadableInputLeavesNoTemporaryFile) {
    const auto missing = folder_ / "missing.wav";
    EXPECT_THAT([&] { AudioSourceFactory().makeDiskBackedSource(missing, 16000); },
                ThrowsMessage<AudioSourceError>(StartsWith("Processing failed: Streaming audio source creation failed: "
                                                           "Cannot open audio file \"" + missing.string() + "\": ")));
    EXPECT_TRUE(temporaryFiles().empty());
}

TEST_F(AudioSourceFactoryTest, aNaNInTheFileIsRefusedNamingItsFrameAndLeavesNoTemporaryFile) {
    // 40000 mono float32 samples at 16 kHz. The error must name input frame 20000.
    std::vector<float> samples(40000, 0.25F);
    samples[20000] = std::numeric_limits<float>::quiet_NaN();  // in the second block the factory reads
    const auto input = folder_ / "nan.wav";
    audioio::writeWavFile(input, 16000, 1, samples, audioio::WavEncoding::float32);
    EXPECT_THAT([&] { AudioSourceFactory().makeDiskBackedSource(input, 16000); },
                ThrowsMessage<AudioSourceError>(StrEq("Processing failed: Failed while reading audio: Cannot read audio file \"" +
                                                      input.string() + "\": sample 20000 is not a finite number")));
    EXPECT_TRUE(temporaryFiles().empty());
}

TEST_F(AudioSourceFactoryTest, converterFailureRemovesTheTemporaryFile) {
    const auto input = writeStereo44k1(0.1);
    // A target rate of 0 makes the converter unbuildable. The message describes the input format
    // it could not convert.
    EXPECT_THAT([&] { AudioSourceFactory().makeDiskBackedSource(input, 0); },
                ThrowsMessage<AudioSourceError>(StrEq("Processing failed: Unsupported audio format 2 ch, 44100 Hz, "
                                                      "Float32, deinterleaved; failed to create converter")));
    EXPECT_TRUE(temporaryFiles().empty());
}

TEST_F(AudioSourceFactoryTest, writeFailureMidwayRemovesTheTemporaryFile) {
    const auto input = writeStereo44k1(3.0);
    // Cap the size of files this process may write, so the temporary file fills up part way.
    rlimit previous{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &previous), 0);
    // With SIGXFSZ ignored, writing past the limit fails with "File too large" instead of killing
    // the test process.
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit capped = previous;
    // 3 s at 16 kHz is 48000 samples, or 192000 bytes, so the 64 KiB cap cuts the write part way.
    capped.rlim_cur = 64 * 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &capped), 0);
    std::optional<std::string> message;
    try {
        AudioSourceFactory().makeDiskBackedSource(input, 16000);
    } catch (const AudioSourceError& error) {
        message = error.what();
    }
    // The limit and the handler are restored before any assertion can end the test early.
    setrlimit(RLIMIT_FSIZE, &previous);
    std::signal(SIGXFSZ, previousHandler);

    ASSERT_TRUE(message.has_value());
    EXPECT_THAT(*message, AllOf(StartsWith("Processing failed: Streaming audio source creation failed: Cannot write "
                                           "temporary audio buffer at " + (folder_ / "tmp").string() + "/sonalith-streaming-"),
                                EndsWith(".raw: File too large")));
    EXPECT_TRUE(temporaryFiles().empty());
}

struct OutputFramesCase {
    const char* name;
    double inputRate;
    uint32_t frames;
};

class AudioSourceFactoryOutputFramesTest : public ::testing::TestWithParam<OutputFramesCase> {};

TEST_P(AudioSourceFactoryOutputFramesTest, holdsOneInputBlockAfterConversion) {
    // The expected values fit 16384 input frames scaled by 16000/inputRate and rounded up: 16384×2
    // = 32768, and 16384/3 ≈ 5461.3 becomes 5462. At 300 kHz the result, about 874, is raised to
    // 1024.
    EXPECT_EQ(AudioSourceFactory::outputBufferFrames(GetParam().inputRate, 16000.0), GetParam().frames);
}

INSTANTIATE_TEST_SUITE_P(Rates, AudioSourceFactoryOutputFramesTest,
                         ::testing::Values(OutputFramesCase{"upFrom8k", 8000.0, 32768},
                                           OutputFramesCase{"downFrom48k", 48000.0, 5462},
                                           OutputFramesCase{"neverBelow1024", 300000.0, 1024}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sonalith
