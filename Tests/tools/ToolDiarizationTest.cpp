// The diarization tools on their tiny sets and demo recordings, and what each says about a file
// without audio (an error) and a recording without speech (a result: "no speech found").
#include "ToolRunner.hpp"

#include "Sonalith/Shared/AudioWAV.hpp"
#include "Support/TestFiles.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace sonalith::tooltest {
namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;

// A 16 kHz WAV file of `samples` silent samples.
std::string silentWav(size_t samples) {
    const std::vector<uint8_t> bytes = AudioWAV::data(std::vector<float>(samples, 0.0f), 16000, false);
    return std::string(bytes.begin(), bytes.end());
}

struct DiarizeCase {
    const char* name;
    std::string tool;
    std::vector<std::string> writeArguments;  // writes the models and demo.wav
    std::vector<std::string> modelArguments;  // the options and, last, the model
    std::string demoOutput;                   // the start of the demo's output
    bool isWholeOutput = false;               // nothing may follow `demoOutput`
};

void PrintTo(const DiarizeCase& c, std::ostream* out) { *out << c.name; }

class ToolDiarizationTest : public ::testing::TestWithParam<DiarizeCase> {
protected:
    void SetUp() override {
        if (!fs::exists(toolPath(GetParam().tool))) GTEST_SKIP() << GetParam().tool << " is not built here";
        const ToolRun written = run(GetParam().writeArguments);
        ASSERT_EQ(written.exitStatus, 0) << written.errors;
    }
    ToolRun run(const std::vector<std::string>& arguments) { return runTool(GetParam().tool, arguments, home.path()); }
    // The options, the audio file, then the model.
    ToolRun diarize(const std::string& audioFile) {
        std::vector<std::string> arguments = GetParam().modelArguments;
        arguments.insert(arguments.end() - 1, audioFile);
        return run(arguments);
    }
    testsupport::TemporaryDirectory home;
};

TEST_P(ToolDiarizationTest, tellsWhoSpokeInTheDemo) {
    const ToolRun ran = diarize("demo.wav");
    ASSERT_EQ(ran.exitStatus, 0) << ran.errors;
    if (GetParam().isWholeOutput) {
        EXPECT_EQ(ran.output, GetParam().demoOutput);
    } else {
        EXPECT_THAT(ran.output, StartsWith(GetParam().demoOutput));
    }
}

TEST_P(ToolDiarizationTest, refusesAFileWithoutAudio) {
    testsupport::writeFile(home.path() / "empty.wav", silentWav(0));
    const ToolRun ran = diarize("empty.wav");
    EXPECT_EQ(ran.exitStatus, 1);
    EXPECT_EQ(ran.errors, GetParam().tool + ": empty.wav holds no audio\n");
    EXPECT_EQ(ran.output, "");
}

TEST_P(ToolDiarizationTest, saysSoWhenNoOneSpoke) {
    testsupport::writeFile(home.path() / "silence.wav", silentWav(4 * 16000));
    const ToolRun ran = diarize("silence.wav");
    EXPECT_EQ(ran.exitStatus, 0) << ran.errors;
    EXPECT_THAT(ran.output, StartsWith("no speech found\n"));
}

TEST(ToolDiarizeTest, noTurnOutlastsTheRecording) {
    if (!fs::exists(toolPath("diarize"))) GTEST_SKIP() << "diarize is not built here";
    testsupport::TemporaryDirectory home;
    ASSERT_EQ(runTool("diarize", {"--write-models", "m"}, home.path()).exitStatus, 0);
    // 3.5 s of one voice to the last sample, in the tiny pair's codes (Support/DiarizerModelSet.hpp):
    // level 0.1 (one local speaker) on even samples, voice 0.21 on odd ones. Its last frame
    // reads past the recording, at 3.51 s.
    std::vector<float> samples(56000);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = i % 2 == 0 ? 0.1f : 0.21f;
    const std::vector<uint8_t> bytes = AudioWAV::data(samples, 16000, false);
    testsupport::writeFile(home.path() / "clip.wav", std::string(bytes.begin(), bytes.end()));
    const ToolRun ran = runTool("diarize", {"clip.wav", "m"}, home.path());
    ASSERT_EQ(ran.exitStatus, 0) << ran.errors;
    EXPECT_EQ(ran.output, "segment 0.000 3.500 1 1.000\nspeaker 1 3.500\n");
}

INSTANTIATE_TEST_SUITE_P(
    Tools, ToolDiarizationTest,
    ::testing::Values(
        DiarizeCase{"diarize", "diarize", {"--write-models", "m", "--write-demo", "demo.wav"}, {"m"},
                    "segment 0.000 4.016 1 1.231\nsegment 4.016 9.939 2 1.000\nsegment 12.008 17.003 2 1.000\n"
                    "segment 20.000 24.016 1 1.000\nspeaker 1 8.033\nspeaker 2 10.918\n", true},
        // Chunks from 0, 5, 10, 15 and 20 s: each stretch of speech is heard by two of them.
        DiarizeCase{"diarizeOverlappingChunks", "diarize", {"--write-models", "m", "--write-demo", "demo.wav"},
                    {"--chunk", "10", "--overlap", "5", "m"},
                    "segment 0.000 4.016 1 1.231\nsegment 4.016 10.012 2 1.000\nsegment 12.003 17.008 2 1.339\n"
                    "segment 19.016 24.016 1 1.000\nspeaker 1 9.016\nspeaker 2 11.001\n", true},
        DiarizeCase{"offlinediarize", "offlinediarize", {"--write-models", "m", "--write-demo", "demo.wav"}, {"m"},
                    "segment 0.492 6.995 S1\nsegment 7.012 13.497 S2\nsegment 14.992 21.002 S1\nsegment 21.002 27.997 S2\n"
                    "speaker S1 12.513\nspeaker S2 13.480\ntimings "},
        DiarizeCase{"offlinediarizeWideThreshold", "offlinediarize", {"--write-models", "m", "--write-demo", "demo.wav"},
                    {"--threshold", "1.2", "m"},
                    "segment 0.492 6.995 S2\nsegment 7.012 13.497 S1\nsegment 14.992 21.002 S2\nsegment 21.002 27.997 S1\n"},
        DiarizeCase{"sortformer", "sortformer", {"--write-models", "m", "--write-demo", "demo.wav"},
                    {"m/SortformerTiny.mlmodelc"},
                    "segment 0.96 4.08 Speaker 0\nsegment 4.96 8.08 Speaker 2\nsegment 8.96 11.04 Speaker 1\n"},
        DiarizeCase{"sortformerOffline", "sortformer", {"--write-models", "m", "--write-demo", "demo.wav"},
                    {"--offline", "m/SortformerOfflineTiny.mlmodelc"},
                    "segment 0.96 4.08 Speaker 0\nsegment 4.96 8.08 Speaker 2\nsegment 8.96 11.04 Speaker 1\n"},
        // Two voices, as the help promises, the whole recording at once or as a live stream.
        DiarizeCase{"lseend", "lseend", {"--write-model", "m", "--write-demo", "demo.wav"}, {"m/LSEENDTiny.mlmodelc"},
                    "segment 0.80 2.30 Speaker 0\nsegment 3.30 5.30 Speaker 2\n", true},
        DiarizeCase{"lseendStream", "lseend", {"--write-model", "m", "--write-demo", "demo.wav"},
                    {"--stream", "m/LSEENDTiny.mlmodelc"}, "segment 0.80 2.30 Speaker 0\nsegment 3.30 5.30 Speaker 2\n", true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sonalith::tooltest
