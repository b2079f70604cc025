// The recognition tools on their tiny sets, each tried as the help says: the set writer, then
// the runner on the clip the writer made.
#include "ToolRunner.hpp"

#include "Platform/AudioIO/WavFileWriter.hpp"
#include "Sonalith/Shared/AudioConverter.hpp"
#include "Sonalith/Shared/AudioWAV.hpp"
#include "Support/NonFiniteValues.hpp"
#include "Support/ScopedEnvironment.hpp"
#include "Support/ScopedFileSizeLimit.hpp"
#include "Support/TestFiles.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

namespace sonalith::tooltest {
namespace {

namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

class ToolRecognitionTest : public ::testing::Test {
protected:
    ToolRun run(const std::string& tool, const std::vector<std::string>& arguments) {
        return runTool(tool, arguments, home.path());
    }
    testsupport::TemporaryDirectory home;
};

struct StreamCase {
    const char* name;
    std::string variant;
    std::string lastLines;  // the end of the output
};

void PrintTo(const StreamCase& c, std::ostream* out) { *out << c.name; }

class StreamrunFamilyTest : public ToolRecognitionTest, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(StreamrunFamilyTest, writesTheVariantsSetThenStreamsItsClip) {
    if (!fs::exists(toolPath("streamrun"))) GTEST_SKIP() << "streamrun is not built here";
    const StreamCase& c = GetParam();
    const ToolRun written = run("streamrun", {"--write-set", c.variant, "m"});
    ASSERT_EQ(written.exitStatus, 0) << written.errors;
    const ToolRun streamed = run("streamrun", {"m/" + c.variant + ".wav", "m", c.variant});
    ASSERT_EQ(streamed.exitStatus, 0) << streamed.errors;
    EXPECT_THAT(streamed.output, EndsWith(c.lastLines));
    EXPECT_THAT(c.lastLines, EndsWith("final " + written.output));
}

INSTANTIATE_TEST_SUITE_P(
    Variants, StreamrunFamilyTest,
    ::testing::Values(
        StreamCase{"endOfUtterance160ms", "parakeet-eou-160ms",
                   "partial hello\npartial hello world\neou 1680\npartial hello world how\npartial hello world how are\n"
                   "partial hello world how are you\nfinal hello world how are you\n"},
        StreamCase{"endOfUtterance1280ms", "parakeet-eou-1280ms",
                   "partial hello world\neou 3840\npartial hello world how are you\nfinal hello world how are you\n"},
        StreamCase{"nemotron560ms", "nemotron-560ms", "partial hello world how are you\nfinal hello world how are you\n"},
        StreamCase{"unified320ms", "parakeet-unified-320ms", "partial hello world how are you\nfinal hello world how are you\n"},
        StreamCase{"unifiedOffline", "parakeet-unified-offline-15s", "\nfinal hello world how are you\n"},
        StreamCase{"slidingWindow", "sliding-window",
                   "window volatile 0.875 the quick brown fox\nfinal the quick brown fox\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// The sliding window reads the clip on a thread of its own; a clip holding a NaN must still end
// the tool with an error naming the sample, never with the process torn down around that thread.
TEST_F(ToolRecognitionTest, streamrunRefusesASlidingWindowClipHoldingANaN) {
    if (!fs::exists(toolPath("streamrun"))) GTEST_SKIP() << "streamrun is not built here";
    ASSERT_EQ(run("streamrun", {"--write-set", "sliding-window", "m"}).exitStatus, 0);
    std::vector<float> samples = AudioConverter().resampleAudioFile(home.path() / "m" / "sliding-window.wav");
    samples.at(1200) = testsupport::kNaNFloat;  // in the first buffer the tool streams
    audioio::writeWavFile(home.path() / "nan.wav", 16000, 1, samples, audioio::WavEncoding::float32);
    const ToolRun streamed = run("streamrun", {"nan.wav", "m", "sliding-window"});
    EXPECT_EQ(streamed.exitStatus, 1);
    EXPECT_EQ(streamed.errors, "streamrun: Cannot read audio file \"nan.wav\": sample 1200 is not a finite number\n");
}

TEST_F(ToolRecognitionTest, multilingualrunReadsTheDemoOfMultilingualset) {
    if (!fs::exists(toolPath("multilingualset")) || !fs::exists(toolPath("multilingualrun"))) GTEST_SKIP();
    ASSERT_EQ(run("multilingualset", {"--demo-wav", "demo.wav", "v"}).exitStatus, 0);
    const ToolRun ran = run("multilingualrun", {"v", "demo.wav"});
    ASSERT_EQ(ran.exitStatus, 0) << ran.errors;
    EXPECT_THAT(ran.output, HasSubstr("text: hello world how\nlanguage: en\n0.24-0.32 60 \u2581hello\n"));
}

struct ThreadSettingCase {
    const char* name;
    const char* variable;
    const char* value;
};

void PrintTo(const ThreadSettingCase& c, std::ostream* out) { *out << c.name; }

class ThreadSettingTest : public ToolRecognitionTest, public ::testing::WithParamInterface<ThreadSettingCase> {};

// A bad thread setting fails the first prediction, even in a run none of whose products reaches
// the BLAS (the voice activity model's), instead of being ignored.
TEST_P(ThreadSettingTest, aBadValueFailsTheRun) {
    if (!fs::exists(toolPath("vadrun"))) GTEST_SKIP() << "vadrun is not built here";
    ASSERT_EQ(run("vadrun", {"--write-bundle", "m", "--write-demo", "demo.wav"}).exitStatus, 0);
    const ThreadSettingCase& c = GetParam();
    ToolRun ran;
    {
        const testsupport::ScopedEnvironment setting(c.variable, c.value);
        ran = run("vadrun", {"demo.wav", "m"});
    }
    EXPECT_EQ(ran.exitStatus, 1);
    EXPECT_THAT(ran.errors, EndsWith("vadrun: Model processing failed: " + std::string(c.variable) +
                                     " must be a whole number from 1 to 256 (got \"" + c.value + "\")\n"));
}

INSTANTIATE_TEST_SUITE_P(Settings, ThreadSettingTest,
                         ::testing::Values(ThreadSettingCase{"modelThreadsZero", "SONALITH_MODEL_THREADS", "0"},
                                           ThreadSettingCase{"blasThreadsZero", "SONALITH_BLAS_THREADS", "0"},
                                           ThreadSettingCase{"blasThreadsNotANumber", "SONALITH_BLAS_THREADS", "abc"}),
                         [](const auto& info) { return std::string(info.param.name); });

class OfflinerunEngineTest : public ToolRecognitionTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(OfflinerunEngineTest, transcribesTheDemoItWrote) {
    if (!fs::exists(toolPath("offlinerun"))) GTEST_SKIP() << "offlinerun is not built here";
    const ToolRun written = run("offlinerun", {"--write-set", GetParam(), "m"});
    ASSERT_EQ(written.exitStatus, 0) << written.errors;
    const ToolRun ran = run("offlinerun", {GetParam(), "m/demo.wav", "m"});
    ASSERT_EQ(ran.exitStatus, 0) << ran.errors;
    EXPECT_EQ(ran.output, written.output);
    EXPECT_EQ(ran.output, GetParam() == "cohere" ? "one two three four five\n" : "hello world\u4f60\u597d\n");
}

INSTANTIATE_TEST_SUITE_P(Engines, OfflinerunEngineTest, ::testing::Values("cohere", "paraformer", "sensevoice"),
                         [](const auto& info) { return info.param; });

TEST_F(ToolRecognitionTest, offlinerunsHelpNamesTheMostAudioEachEngineHears) {
    if (!fs::exists(toolPath("offlinerun"))) GTEST_SKIP() << "offlinerun is not built here";
    const ToolRun help = run("offlinerun", {"--help"});
    ASSERT_EQ(help.exitStatus, 0) << help.errors;
    EXPECT_THAT(help.output, HasSubstr("Paraformer hears at most the first 30.72 s of the audio and SenseVoice the first 108 s;"));
}

struct CutCase {
    const char* engine;
    int seconds;  // of silence, past the engine's limit
    std::string cutLine;
};

void PrintTo(const CutCase& c, std::ostream* out) { *out << c.engine; }

class OfflinerunCutTest : public ToolRecognitionTest, public ::testing::WithParamInterface<CutCase> {};

// Only the start of a long recording is transcribed; the output says so after the transcript.
TEST_P(OfflinerunCutTest, saysThatItTranscribedOnlyTheStart) {
    if (!fs::exists(toolPath("offlinerun"))) GTEST_SKIP() << "offlinerun is not built here";
    const CutCase& c = GetParam();
    ASSERT_EQ(run("offlinerun", {"--write-set", c.engine, "m"}).exitStatus, 0);
    const std::vector<float> silence(static_cast<size_t>(c.seconds) * 16000, 0.0f);
    const std::vector<uint8_t> wav = AudioWAV::data(silence, 16000, false);
    testsupport::writeFile(home.path() / "long.wav", std::string(wav.begin(), wav.end()));
    const ToolRun ran = run("offlinerun", {c.engine, "long.wav", "m"});
    ASSERT_EQ(ran.exitStatus, 0) << ran.errors;
    EXPECT_EQ(ran.output, "\n" + c.cutLine + "\n");
}

INSTANTIATE_TEST_SUITE_P(Engines, OfflinerunCutTest,
                         ::testing::Values(CutCase{"paraformer", 40, "cut: only the first 30.72 s of 40 s were transcribed"},
                                           CutCase{"sensevoice", 120, "cut: only the first 108 s of 120 s were transcribed"}),
                         [](const auto& info) { return std::string(info.param.engine); });

TEST_F(ToolRecognitionTest, vadrunFindsTheSpeechOfItsDemo) {
    if (!fs::exists(toolPath("vadrun"))) GTEST_SKIP() << "vadrun is not built here";
    ASSERT_EQ(run("vadrun", {"--write-bundle", "m", "--write-demo", "demo.wav"}).exitStatus, 0);
    const ToolRun ran = run("vadrun", {"demo.wav", "m"});
    ASSERT_EQ(ran.exitStatus, 0) << ran.errors;
    EXPECT_THAT(ran.output, StartsWith("chunk 0 0.000 0.0000\n"));
    // The stream's speech closes with the recording, where the segment ends.
    EXPECT_THAT(ran.output, EndsWith("\nsegment 0.924 3.172\nstart 14784 0.924\nend 50752 3.172\n"));
}

std::map<std::string, std::string> folderContent(const fs::path& folder) {
    std::map<std::string, std::string> content;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        content[fs::relative(entry.path(), folder).generic_string()] =
            entry.is_regular_file() ? testsupport::readFile(entry.path()) : "<folder>";
    }
    return content;
}

// A bundle rewrite that a full disk cuts short (here the file-size limit, which cuts the program
// file part way) fails the tool and leaves the bundle that was there, byte for byte, with nothing
// beside it.
TEST_F(ToolRecognitionTest, vadrunsBundleWriteCutShortFailsAndKeepsTheOldBundle) {
    if (!fs::exists(toolPath("vadrun"))) GTEST_SKIP() << "vadrun is not built here";
    ASSERT_EQ(run("vadrun", {"--write-bundle", "m"}).exitStatus, 0);
    const fs::path sets = home.path() / "m" / "silero-vad";
    const auto old = folderContent(sets);
    ToolRun written;
    {
        const testsupport::ScopedFileSizeLimit limit(1024);
        written = run("vadrun", {"--write-bundle", "m"});
    }
    EXPECT_EQ(written.exitStatus, 1);
    EXPECT_THAT(written.errors, MatchesRegex("vadrun: filesystem error: cannot write the file: File too large "
                                             "\\[m/silero-vad/\\.silero-vad-unified-256ms-v6\\.2\\.1\\.mlmodelc\\.[A-Za-z0-9]{6}/"
                                             "model\\.mil\\]\n"));
    EXPECT_EQ(written.output, "");
    EXPECT_EQ(folderContent(sets), old);
}

TEST_F(ToolRecognitionTest, modelrunPrintsAndWritesEachOutputOfABundle) {
    if (!fs::exists(toolPath("vadrun")) || !fs::exists(toolPath("modelrun"))) GTEST_SKIP();
    ASSERT_EQ(run("vadrun", {"--write-bundle", "m"}).exitStatus, 0);
    const ToolRun ran = run("modelrun", {"--output-dir", "out", "m/silero-vad/silero-vad-unified-256ms-v6.2.1.mlmodelc"});
    ASSERT_EQ(ran.exitStatus, 0) << ran.errors;
    EXPECT_THAT(ran.output, HasSubstr("vad_output Float32 [1, 1]\n"));
    const std::string npy = testsupport::readFile(home.path() / "out" / "vad_output.npy");
    EXPECT_EQ(npy.size(), 132u);  // a 128-byte header and one float
    EXPECT_THAT(npy, StartsWith("\x93NUMPY\x01"));
}

}  // namespace
}  // namespace sonalith::tooltest
