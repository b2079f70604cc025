// The synthesis tools on their tiny sets, each tried as the help says: the set writer, then the
// speaker, from a fresh home folder; and their output written whole or not at all.
#include "ToolRunner.hpp"

#include "Support/ScopedFileSizeLimit.hpp"
#include "Support/TestFiles.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <thread>

namespace sonalith::tooltest {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

uint32_t littleEndianAt(const std::string& bytes, size_t offset) {
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i) value |= static_cast<uint32_t>(static_cast<uint8_t>(bytes.at(offset + i))) << (8 * i);
    return value;
}

class ToolSynthesisTest : public ::testing::Test {
protected:
    ToolRun run(const std::string& tool, const std::vector<std::string>& arguments) {
        return runTool(tool, arguments, home.path());
    }
    void requireTools(std::initializer_list<const char*> tools) {
        for (const char* tool : tools) {
            if (!fs::exists(toolPath(tool))) GTEST_SKIP() << tool << " is not built here";
        }
    }
    testsupport::TemporaryDirectory home;
};

TEST_F(ToolSynthesisTest, pocketsaySpeaksTheTinyPackIntoAWholeWavFile) {
    requireTools({"pocketset", "pocketsay"});
    ASSERT_EQ(run("pocketset", {"pack"}).exitStatus, 0);
    const ToolRun said = run("pocketsay", {"--base", "pack", "--seed", "1", "Hello there.", "out.wav"});
    ASSERT_EQ(said.exitStatus, 0) << said.errors;
    EXPECT_THAT(said.output, HasSubstr("\nframes 16 samples 30720 seconds 1.28 first-frame-ms "));
    const std::string wav = testsupport::readFile(home.path() / "out.wav");
    ASSERT_EQ(wav.size(), 44u + 2 * 30720);
    EXPECT_EQ(littleEndianAt(wav, 24), 24000u);
    EXPECT_EQ(littleEndianAt(wav, 40), 2u * 30720);
}

TEST_F(ToolSynthesisTest, pocketsayIntoAMissingFolderFailsAndWritesNothing) {
    requireTools({"pocketset", "pocketsay"});
    ASSERT_EQ(run("pocketset", {"pack"}).exitStatus, 0);
    const fs::path target = home.path() / "missing" / "x.wav";
    const ToolRun said = run("pocketsay", {"--base", "pack", "Hello there.", target.string()});
    EXPECT_EQ(said.exitStatus, 1);
    EXPECT_EQ(said.errors, "pocketsay: filesystem error: cannot create a temporary file: No such file or directory [" +
                               target.string() + "]\n");
    EXPECT_THAT(said.output, Not(HasSubstr("\nframes ")));
    EXPECT_FALSE(fs::exists(target.parent_path()));
}

TEST_F(ToolSynthesisTest, aFailedWriteLeavesTheOldFileAsItWas) {
    requireTools({"pocketset", "pocketsay"});
    ASSERT_EQ(run("pocketset", {"pack"}).exitStatus, 0);
    // A folder where the file should go: refused once the audio is made, and kept as it was.
    fs::create_directories(home.path() / "out.wav" / "kept");
    const ToolRun said = run("pocketsay", {"--base", "pack", "Hello there.", "out.wav"});
    EXPECT_EQ(said.exitStatus, 1);
    EXPECT_EQ(said.errors, "pocketsay: filesystem error: cannot write the file: it is a folder: Is a directory [out.wav]\n");
    EXPECT_TRUE(fs::is_directory(home.path() / "out.wav" / "kept"));
    for (const auto& entry : fs::directory_iterator(home.path())) {
        EXPECT_THAT(entry.path().filename().string(), Not(StartsWith(".out.wav."))) << "a temporary file was left";
    }
}

TEST_F(ToolSynthesisTest, aWriteCutShortByTheFileSizeLimitKeepsTheOldFile) {
    requireTools({"pocketset", "pocketsay"});
    ASSERT_EQ(run("pocketset", {"pack"}).exitStatus, 0);
    testsupport::writeFile(home.path() / "out.wav", "the old take");
    ToolRun said;
    {
        const testsupport::ScopedFileSizeLimit limit(4096);  // the speech needs 61,484 bytes
        said = run("pocketsay", {"--base", "pack", "Hello there.", "out.wav"});
    }
    EXPECT_EQ(said.exitStatus, 1);
    EXPECT_EQ(said.errors, "pocketsay: filesystem error: cannot write the file: File too large [out.wav]\n");
    EXPECT_EQ(testsupport::readFile(home.path() / "out.wav"), "the old take");
    for (const auto& entry : fs::directory_iterator(home.path())) {
        EXPECT_THAT(entry.path().filename().string(), Not(StartsWith(".out.wav."))) << "a temporary file was left";
    }
}

TEST_F(ToolSynthesisTest, kokorosayReadsTheFrontEndFromItsModelsFolderAndRunsItOnce) {
    requireTools({"kokoroset", "kokorosay"});
    ASSERT_EQ(run("kokoroset", {"models"}).exitStatus, 0);
    const ToolRun said = run("kokorosay", {"--models", "models", "Hello", "out.wav"});
    ASSERT_EQ(said.exitStatus, 0) << said.errors;
    EXPECT_THAT(said.output, StartsWith("phonemes h\u0259l\u02c8o\u028a\ntokens 8 frames 10 samples 40 seconds 0.002\n"));
    EXPECT_EQ(testsupport::readFile(home.path() / "out.wav").size(), 44u + 2 * 40);
    EXPECT_FALSE(fs::exists(home.path() / ".cache")) << "nothing is read from or written to the user's cache";
}

TEST_F(ToolSynthesisTest, kokorosaysFrontEndWarnsOnce) {
    requireTools({"kokoroset", "kokorosay"});
    ASSERT_EQ(run("kokoroset", {"models"}).exitStatus, 0);
    fs::remove(home.path() / "models" / "kokoro" / "us_lexicon_cache.json");
    const ToolRun said = run("kokorosay", {"--models", "models", "Hello", "out.wav"});
    ASSERT_EQ(said.exitStatus, 0) << said.errors;
    const std::string warning = "English lexicon cache unavailable";
    const size_t first = said.errors.find(warning);
    ASSERT_NE(first, std::string::npos) << said.errors;
    EXPECT_EQ(said.errors.find(warning, first + 1), std::string::npos) << said.errors;
}

TEST_F(ToolSynthesisTest, supertonicsayLabelsTheWavWithTheSetsOwnRate) {
    requireTools({"supertonicset", "supertonicsay"});
    ASSERT_EQ(run("supertonicset", {"models"}).exitStatus, 0);
    testsupport::writeFile(home.path() / "models" / "supertonic-3" / "tts.json",
                           R"({"ae":{"sample_rate":48000,"base_chunk_size":512},"ttl":{"chunk_compress_factor":6,"latent_dim":24}})");
    const ToolRun said = run("supertonicsay", {"--models", "models", "Hello", "out.wav"});
    ASSERT_EQ(said.exitStatus, 0) << said.errors;
    EXPECT_THAT(said.output, HasSubstr(" rate 48000 wall "));
    const std::string wav = testsupport::readFile(home.path() / "out.wav");
    ASSERT_GE(wav.size(), 44u);
    EXPECT_EQ(littleEndianAt(wav, 24), 48000u);
    EXPECT_EQ(littleEndianAt(wav, 28), 96000u);
}

// The length of the WAV file at the start of `bytes` as its RIFF header gives it, checked to be
// all there; 0 when there is no whole WAV file there.
size_t wholeWavAtStart(const std::string& bytes) {
    if (bytes.size() < 44 || bytes.substr(0, 4) != "RIFF" || bytes.substr(8, 8) != "WAVEfmt ") {
        ADD_FAILURE() << "no WAV header at the start of " << bytes.size() << " bytes";
        return 0;
    }
    const size_t wavBytes = 8u + littleEndianAt(bytes, 4);
    EXPECT_EQ(littleEndianAt(bytes, 40), wavBytes - 44) << "the data chunk does not fill the file";
    EXPECT_GE(bytes.size(), wavBytes) << "the WAV file is cut short";
    return std::min(wavBytes, bytes.size());
}

// `supertonicsay ... /dev/stdout` with standard output going to a pipe, as in `... | player`:
// the WAV goes down the pipe, ahead of the report line printed after it.
TEST_F(ToolSynthesisTest, supertonicsayWritesTheWavToStandardOutputThroughAPipe) {
    requireTools({"supertonicset", "supertonicsay"});
    ASSERT_EQ(run("supertonicset", {"models"}).exitStatus, 0);
    const ToolRun said = run("supertonicsay", {"--models", "models", "Hello", "/dev/stdout"});
    ASSERT_EQ(said.exitStatus, 0) << said.errors;
    const size_t wavBytes = wholeWavAtStart(said.output);
    EXPECT_THAT(said.output.substr(wavBytes), StartsWith("samples "));
}

// A FIFO named as the output reaches the program reading it and stays a FIFO.
TEST_F(ToolSynthesisTest, supertonicsayWritesTheWavToAFifosReader) {
    requireTools({"supertonicset", "supertonicsay"});
    ASSERT_EQ(run("supertonicset", {"models"}).exitStatus, 0);
    const fs::path fifo = home.path() / "out.wav";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // A write end of the test's own, held until the tool ends, so the reader sees the end of the
    // data only then, and a tool that replaced the FIFO leaves it with nothing rather than waiting
    // for ever.
    const int keeper = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(keeper, 0);
    const int readEnd = open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(readEnd, 0);
    std::string received;
    std::thread reader([&] {
        char chunk[65536];
        for (ssize_t count; (count = read(readEnd, chunk, sizeof chunk)) != 0;) {
            if (count > 0) received.append(chunk, static_cast<size_t>(count));
            else if (errno != EINTR) break;
        }
    });
    const ToolRun said = run("supertonicsay", {"--models", "models", "Hello", "out.wav"});
    close(keeper);
    reader.join();
    close(readEnd);
    ASSERT_EQ(said.exitStatus, 0) << said.errors;
    EXPECT_EQ(wholeWavAtStart(received), received.size());
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(fifo)));
}

TEST_F(ToolSynthesisTest, styletts2sayReadsTheLexiconFromItsModelsFolder) {
    requireTools({"styletts2set", "styletts2say"});
    ASSERT_EQ(run("styletts2set", {"models"}).exitStatus, 0);
    const ToolRun said = run("styletts2say", {"--models", "models", "Hello", "models/reference.wav", "out.wav"});
    ASSERT_EQ(said.exitStatus, 0) << said.errors;
    EXPECT_THAT(said.output, StartsWith("samples 3850 seconds 0.160 wall "));
    EXPECT_EQ(testsupport::readFile(home.path() / "out.wav").size(), 44u + 2 * 3850);
}

struct BlankTextCase {
    const char* name;
    std::string setTool;  // writes the tiny set into "models"
    std::string tool;
    std::vector<std::string> arguments;  // "out.wav" is the output
    std::string errors;
};

void PrintTo(const BlankTextCase& c, std::ostream* out) { *out << c.name; }

class BlankTextTest : public ToolSynthesisTest, public ::testing::WithParamInterface<BlankTextCase> {};

// Nothing to say is a failure that writes no file, in every synthesiser and every input form;
// some once wrote a file of silence, or of no samples at all, and exited 0.
TEST_P(BlankTextTest, isRefusedAndWritesNothing) {
    const BlankTextCase& c = GetParam();
    requireTools({c.setTool.c_str(), c.tool.c_str()});
    ASSERT_EQ(run(c.setTool, {"models"}).exitStatus, 0);
    const ToolRun said = run(c.tool, c.arguments);
    EXPECT_EQ(said.exitStatus, 1);
    EXPECT_EQ(said.errors, c.tool + ": " + c.errors + "\n");
    EXPECT_FALSE(fs::exists(home.path() / "out.wav"));
}

const std::string kKokoroRefusal = "KokoroAne input processing failed: (empty input)";

INSTANTIATE_TEST_SUITE_P(
    Tools, BlankTextTest,
    ::testing::Values(
        BlankTextCase{"pocketsayEmpty", "pocketset", "pocketsay", {"--base", "models", "", "out.wav"},
                      "Processing failed: (empty input)"},
        BlankTextCase{"pocketsayBlank", "pocketset", "pocketsay", {"--base", "models", " \t", "out.wav"},
                      "Processing failed: (empty input)"},
        BlankTextCase{"styletts2sayEmpty", "styletts2set", "styletts2say",
                      {"--models", "models", "", "models/reference.wav", "out.wav"}, "StyleTTS2 received empty text."},
        BlankTextCase{"styletts2sayBlankIpa", "styletts2set", "styletts2say",
                      {"--models", "models", "--ipa", "  ", "models/reference.wav", "out.wav"}, "StyleTTS2 received empty text."},
        BlankTextCase{"kokorosayEnglish", "kokoroset", "kokorosay", {"--models", "models", " ", "out.wav"}, kKokoroRefusal},
        BlankTextCase{"kokorosayMandarin", "kokoroset", "kokorosay",
                      {"--models", "models", "--variant", "mandarin", "", "out.wav"}, kKokoroRefusal},
        BlankTextCase{"kokorosayPhonemes", "kokoroset", "kokorosay", {"--models", "models", "--phonemes", " ", "out.wav"},
                      kKokoroRefusal},
        BlankTextCase{"supertonicsay", "supertonicset", "supertonicsay", {"--models", "models", " ", "out.wav"},
                      "Supertonic3 received empty text after normalization."}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sonalith::tooltest
