// The synthesis tools on their tiny sets, each tried as the help says: --write-set, then the
// command it prints, from a fresh home folder; their refusals; and their output written whole or
// not at all.
#include "ToolRunner.hpp"

#include "Support/LocalRegistry.hpp"
#include "Support/ScopedEnvironment.hpp"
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
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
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
    // `tool --write-set <folder>`, which must succeed.
    void writeSet(const std::string& tool, const std::string& folder) {
        const ToolRun written = run(tool, {"--write-set", folder});
        ASSERT_EQ(written.exitStatus, 0) << written.errors;
    }
    testsupport::TemporaryDirectory home;
};

// The last line of `text` (its final newline left out).
std::string lastLine(const std::string& text) {
    const std::string body = text.ends_with('\n') ? text.substr(0, text.size() - 1) : text;
    const size_t start = body.rfind('\n');
    return start == std::string::npos ? body : body.substr(start + 1);
}

TEST_F(ToolSynthesisTest, pocketsaySpeaksTheTinyPackIntoAWholeWavFile) {
    REQUIRE_TOOLS("pocketsay");
    writeSet("pocketsay", "pack");
    const ToolRun said = run("pocketsay", {"--models", "pack", "--seed", "1", "Hello there.", "out.wav"});
    ASSERT_EQ(said.exitStatus, 0) << said.errors;
    EXPECT_THAT(said.output, IsEmpty()) << "the frame times and the summary go to standard error";
    EXPECT_THAT(said.errors, HasSubstr("\nframes 16 samples 30720 seconds 1.28 first-frame-ms "));
    const std::string wav = testsupport::readFile(home.path() / "out.wav");
    ASSERT_EQ(wav.size(), 44u + 2 * 30720);
    EXPECT_EQ(littleEndianAt(wav, 24), 24000u);
    EXPECT_EQ(littleEndianAt(wav, 40), 2u * 30720);
}

TEST_F(ToolSynthesisTest, pocketsayIntoAMissingFolderFailsAndWritesNothing) {
    REQUIRE_TOOLS("pocketsay");
    writeSet("pocketsay", "pack");
    const fs::path target = home.path() / "missing" / "x.wav";
    const ToolRun said = run("pocketsay", {"--models", "pack", "Hello there.", target.string()});
    EXPECT_EQ(said.exitStatus, 1);
    EXPECT_EQ(lastLine(said.errors), "pocketsay: filesystem error: cannot create a temporary file: the folder " +
                                         target.parent_path().string() + " does not exist: No such file or "
                                         "directory [" + target.string() + "]");
    EXPECT_THAT(said.errors, Not(HasSubstr("\nframes ")));
    EXPECT_FALSE(fs::exists(target.parent_path()));
}

// Standard output named as the result file of a tool started without it (`>&-`): the refusal says
// it is closed, not that a temporary file cannot be made.
class PocketsayClosedOutputTest : public ToolSynthesisTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(PocketsayClosedOutputTest, saysStandardOutputIsClosed) {
    REQUIRE_TOOLS("pocketsay");
    writeSet("pocketsay", "pack");
    const std::string out = GetParam();
    const ToolRun said = runProgram("/bin/sh", {"-c", "exec \"$0\" \"$@\" >&-", toolPath("pocketsay").string(),
                                                "--models", "pack", "Hello there.", out},
                                    home.path());
    EXPECT_EQ(said.exitStatus, 1);
    EXPECT_EQ(lastLine(said.errors), "pocketsay: filesystem error: cannot write the file: standard output is closed: "
                                     "Bad file descriptor [" + out + "]");
}

INSTANTIATE_TEST_SUITE_P(Names, PocketsayClosedOutputTest, ::testing::Values("/dev/stdout", "/proc/self/fd/1"),
                         [](const auto& info) { return std::string(info.param[1] == 'd' ? "devStdout" : "procSelfFd"); });

TEST_F(ToolSynthesisTest, aFailedWriteLeavesTheOldFileAsItWas) {
    REQUIRE_TOOLS("pocketsay");
    writeSet("pocketsay", "pack");
    // A folder where the file should go: refused once the audio is made, and kept as it was.
    fs::create_directories(home.path() / "out.wav" / "kept");
    const ToolRun said = run("pocketsay", {"--models", "pack", "Hello there.", "out.wav"});
    EXPECT_EQ(said.exitStatus, 1);
    EXPECT_EQ(lastLine(said.errors), "pocketsay: filesystem error: cannot write the file: it is a folder: Is a directory [out.wav]");
    EXPECT_TRUE(fs::is_directory(home.path() / "out.wav" / "kept"));
    for (const auto& entry : fs::directory_iterator(home.path())) {
        EXPECT_THAT(entry.path().filename().string(), Not(StartsWith(".out.wav."))) << "a temporary file was left";
    }
}

TEST_F(ToolSynthesisTest, aWriteCutShortByTheFileSizeLimitKeepsTheOldFile) {
    REQUIRE_TOOLS("pocketsay");
    writeSet("pocketsay", "pack");
    testsupport::writeFile(home.path() / "out.wav", "the old take");
    ToolRun said;
    {
        const testsupport::ScopedFileSizeLimit limit(4096);  // the speech needs 61,484 bytes
        said = run("pocketsay", {"--models", "pack", "Hello there.", "out.wav"});
    }
    EXPECT_EQ(said.exitStatus, 1);
    EXPECT_EQ(lastLine(said.errors), "pocketsay: filesystem error: cannot write the file: File too large [out.wav]");
    EXPECT_EQ(testsupport::readFile(home.path() / "out.wav"), "the old take");
    for (const auto& entry : fs::directory_iterator(home.path())) {
        EXPECT_THAT(entry.path().filename().string(), Not(StartsWith(".out.wav."))) << "a temporary file was left";
    }
}

TEST_F(ToolSynthesisTest, kokorosayReadsTheFrontEndFromItsModelsFolderAndRunsItOnce) {
    REQUIRE_TOOLS("kokorosay");
    writeSet("kokorosay", "models");
    const ToolRun said = run("kokorosay", {"--models", "models", "Hello", "out.wav"});
    ASSERT_EQ(said.exitStatus, 0) << said.errors;
    EXPECT_EQ(said.output, "phonemes h\u0259l\u02c8o\u028a\n");
    EXPECT_THAT(said.errors, StartsWith("tokens 8 frames 10 samples 40 seconds 0.002\n"));
    EXPECT_EQ(testsupport::readFile(home.path() / "out.wav").size(), 44u + 2 * 40);
    EXPECT_FALSE(fs::exists(home.path() / ".cache")) << "nothing is read from or written to the user's cache";
}

TEST_F(ToolSynthesisTest, kokorosaysFrontEndWarnsOnce) {
    REQUIRE_TOOLS("kokorosay");
    writeSet("kokorosay", "models");
    fs::remove(home.path() / "models" / "kokoro" / "us_lexicon_cache.json");
    const ToolRun said = run("kokorosay", {"--models", "models", "Hello", "out.wav"});
    ASSERT_EQ(said.exitStatus, 0) << said.errors;
    const std::string warning = "English lexicon cache unavailable";
    const size_t first = said.errors.find(warning);
    ASSERT_NE(first, std::string::npos) << said.errors;
    EXPECT_EQ(said.errors.find(warning, first + 1), std::string::npos) << said.errors;
}

TEST_F(ToolSynthesisTest, supertonicsayLabelsTheWavWithTheSetsOwnRate) {
    REQUIRE_TOOLS("supertonicsay");
    writeSet("supertonicsay", "models");
    testsupport::writeFile(home.path() / "models" / "supertonic-3" / "tts.json",
                           R"({"ae":{"sample_rate":48000,"base_chunk_size":512},"ttl":{"chunk_compress_factor":6,"latent_dim":24}})");
    const ToolRun said = run("supertonicsay", {"--models", "models", "Hello", "out.wav"});
    ASSERT_EQ(said.exitStatus, 0) << said.errors;
    EXPECT_THAT(said.errors, HasSubstr(" rate 48000 wall "));
    const std::string wav = testsupport::readFile(home.path() / "out.wav");
    ASSERT_GE(wav.size(), 44u);
    EXPECT_EQ(littleEndianAt(wav, 24), 48000u);
    EXPECT_EQ(littleEndianAt(wav, 28), 96000u);
}

struct TtsJsonCase {
    const char* name;
    std::string ae;  // the "ae" object of tts.json
    std::string reason;
};

void PrintTo(const TtsJsonCase& c, std::ostream* out) { *out << c.name; }

class SupertonicTtsJsonTest : public ToolSynthesisTest, public ::testing::WithParamInterface<TtsJsonCase> {};

// With the default estimator, a rate in tts.json too low for one latent frame once failed at the
// vocoder ("input \"latent\" has shape [1, 144, 0]"), naming neither the file nor the key.
TEST_P(SupertonicTtsJsonTest, aRateTheSetCannotSpeakAtIsRefusedNamingTheFileAndTheKey) {
    REQUIRE_TOOLS("supertonicsay");
    writeSet("supertonicsay", "m");
    testsupport::writeFile(home.path() / "m" / "supertonic-3" / "tts.json",
                           R"({"ae":)" + GetParam().ae + R"(,"ttl":{"chunk_compress_factor":6,"latent_dim":24}})");
    const ToolRun said = run("supertonicsay", {"--models", "m", "Hello", "out.wav"});
    EXPECT_EQ(said.exitStatus, 1);
    EXPECT_EQ(said.errors, "supertonicsay: " + GetParam().reason + "\n");
    EXPECT_FALSE(fs::exists(home.path() / "out.wav"));
}

INSTANTIATE_TEST_SUITE_P(
    Rates, SupertonicTtsJsonTest,
    ::testing::Values(
        TtsJsonCase{"tooLowForOneFrame", R"({"sample_rate":1,"base_chunk_size":512})",
                    "Supertonic3 vector_estimator inference failed: latent length 0 is outside the 1 to 512 frames the "
                    "ANE buckets take (tts.json: sample_rate 1, base_chunk_size 512, chunk_compress_factor 6)"},
        TtsJsonCase{"tooHighForTheBuckets", R"({"sample_rate":441000,"base_chunk_size":1})",
                    "Supertonic3 vector_estimator inference failed: latent length 16817 exceeds largest ANE bucket 512 "
                    "(tts.json: sample_rate 441000, base_chunk_size 1, chunk_compress_factor 6); use a dynamic "
                    "VectorEstimator"},
        TtsJsonCase{"tooHighForTheSilence", R"({"sample_rate":1000000000000,"base_chunk_size":512})",
                    "Supertonic3 invalid silenceDuration: seconds \u00d7 sample rate (tts.json: sample_rate "
                    "1000000000000) must be finite and fit a 32-bit sample count (got 0.05)"}),
    [](const auto& info) { return std::string(info.param.name); });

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
// the WAV goes down the pipe whole and alone, the report line to standard error.
TEST_F(ToolSynthesisTest, supertonicsayWritesTheWavToStandardOutputThroughAPipe) {
    REQUIRE_TOOLS("supertonicsay");
    writeSet("supertonicsay", "models");
    const ToolRun said = run("supertonicsay", {"--models", "models", "Hello", "/dev/stdout"});
    ASSERT_EQ(said.exitStatus, 0) << said.errors;
    EXPECT_EQ(wholeWavAtStart(said.output), said.output.size());
    EXPECT_THAT(said.errors, StartsWith("samples "));
}

// A FIFO named as the output reaches the program reading it and stays a FIFO.
TEST_F(ToolSynthesisTest, supertonicsayWritesTheWavToAFifosReader) {
    REQUIRE_TOOLS("supertonicsay");
    writeSet("supertonicsay", "models");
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
    REQUIRE_TOOLS("styletts2say");
    writeSet("styletts2say", "models");
    const ToolRun said = run("styletts2say", {"--models", "models", "Hello", "models/reference.wav", "out.wav"});
    ASSERT_EQ(said.exitStatus, 0) << said.errors;
    EXPECT_THAT(said.errors, StartsWith("samples 3850 seconds 0.160 wall "));
    EXPECT_EQ(testsupport::readFile(home.path() / "out.wav").size(), 44u + 2 * 3850);
}

// The help's limit on a phoneme string is the one the synthesiser keeps: that many characters
// are spoken, one more is refused.
TEST_F(ToolSynthesisTest, styletts2saySpeaksAsManyPhonemesAsItsHelpStates) {
    REQUIRE_TOOLS("styletts2say");
    writeSet("styletts2say", "m");
    const ToolRun said = run("styletts2say", {"--models", "m", "--phonemes", std::string(255, 'a'), "m/reference.wav", "out.wav"});
    EXPECT_EQ(said.exitStatus, 0) << said.errors;
    const ToolRun refused =
        run("styletts2say", {"--models", "m", "--phonemes", std::string(256, 'a'), "m/reference.wav", "long.wav"});
    EXPECT_EQ(refused.exitStatus, 1);
    EXPECT_EQ(refused.errors, "styletts2say: No StyleTTS2 token-axis bucket fits 257 tokens (max bucket = 256).\n");
    EXPECT_FALSE(fs::exists(home.path() / "long.wav"));
}

struct BlankTextCase {
    const char* name;
    std::string tool;  // writes its tiny set into "models" first
    std::vector<std::string> arguments;  // "out.wav" is the output
    std::string errors;
};

void PrintTo(const BlankTextCase& c, std::ostream* out) { *out << c.name; }

class BlankTextTest : public ToolSynthesisTest, public ::testing::WithParamInterface<BlankTextCase> {};

// Nothing to say is a failure that writes no file, in every synthesiser and every input form;
// some once wrote a file of silence, or of no samples at all, and exited 0.
TEST_P(BlankTextTest, isRefusedAndWritesNothing) {
    const BlankTextCase& c = GetParam();
    REQUIRE_TOOLS(c.tool.c_str());
    writeSet(c.tool, "models");
    const ToolRun said = run(c.tool, c.arguments);
    EXPECT_EQ(said.exitStatus, 1);
    EXPECT_EQ(said.errors, c.tool + ": " + c.errors + "\n");
    EXPECT_FALSE(fs::exists(home.path() / "out.wav"));
}

const std::string kKokoroRefusal = "KokoroAne input processing failed: (empty input)";

INSTANTIATE_TEST_SUITE_P(
    Tools, BlankTextTest,
    ::testing::Values(
        BlankTextCase{"pocketsayEmpty", "pocketsay", {"--models", "models", "", "out.wav"},
                      "Processing failed: (empty input)"},
        BlankTextCase{"pocketsayBlank", "pocketsay", {"--models", "models", " \t", "out.wav"},
                      "Processing failed: (empty input)"},
        BlankTextCase{"styletts2sayEmpty", "styletts2say",
                      {"--models", "models", "", "models/reference.wav", "out.wav"}, "StyleTTS2 received empty text."},
        BlankTextCase{"styletts2sayBlankPhonemes", "styletts2say",
                      {"--models", "models", "--phonemes", "  ", "models/reference.wav", "out.wav"}, "StyleTTS2 received empty text."},
        BlankTextCase{"kokorosayEnglish", "kokorosay", {"--models", "models", " ", "out.wav"}, kKokoroRefusal},
        BlankTextCase{"kokorosayMandarin", "kokorosay", {"--models", "models", "--language", "zh", "", "out.wav"},
                      kKokoroRefusal},
        BlankTextCase{"kokorosayPhonemes", "kokorosay", {"--models", "models", "--phonemes", " ", "out.wav"},
                      kKokoroRefusal},
        BlankTextCase{"supertonicsay", "supertonicsay", {"--models", "models", " ", "out.wav"},
                      "Supertonic3 received empty text after normalization."}),
    [](const auto& info) { return std::string(info.param.name); });

std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = std::min(text.find(separator, start), text.size());
        parts.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

struct SynthesisWriteSetCase {
    std::string tool;
    std::vector<std::string> written;  // the paths the tool reports, for "--write-set m"
    std::string output;                // what the command it prints writes to standard output
    size_t samples = 0;                // in the WAV file that command writes
    uint32_t sampleRateHz = 0;
};

void PrintTo(const SynthesisWriteSetCase& c, std::ostream* out) { *out << c.tool; }

class WriteSetTest : public ToolSynthesisTest, public ::testing::WithParamInterface<SynthesisWriteSetCase> {};

// What the README shows for each tool: `TOOL --write-set m`, then the command it prints.
TEST_P(WriteSetTest, writesTheSetAndThenTheCommandItPrintsSpeaks) {
    const SynthesisWriteSetCase& c = GetParam();
    REQUIRE_TOOLS(c.tool.c_str());
    const ToolRun written = run(c.tool, {"--write-set", "m"});
    ASSERT_EQ(written.exitStatus, 0) << written.errors;
    EXPECT_THAT(written.errors, IsEmpty());
    // A "wrote <path>" line for each path written, each there, then the command to try.
    const std::vector<std::string> lines = split(written.output, '\n');
    ASSERT_FALSE(lines.empty());
    std::vector<std::string> wrote;
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
        ASSERT_THAT(lines[i], StartsWith("wrote "));
        wrote.push_back(lines[i].substr(6));
        EXPECT_TRUE(fs::exists(home.path() / wrote.back())) << wrote.back();
    }
    EXPECT_EQ(wrote, c.written);
    ASSERT_THAT(lines.back(), StartsWith("try: " + c.tool + " "));
    const std::vector<std::string> words = split(lines.back().substr(5), ' ');
    const ToolRun said = run(words.front(), std::vector<std::string>(words.begin() + 1, words.end()));
    ASSERT_EQ(said.exitStatus, 0) << lines.back() << "\n" << said.errors;
    EXPECT_EQ(said.output, c.output);
    const std::string wav = testsupport::readFile(home.path() / words.back());
    ASSERT_EQ(wav.size(), 44u + 2 * c.samples) << words.back();
    EXPECT_EQ(littleEndianAt(wav, 24), c.sampleRateHz);
}

INSTANTIATE_TEST_SUITE_P(
    Tools, WriteSetTest,
    ::testing::Values(SynthesisWriteSetCase{"kokorosay", {"m/kokoro-82m-coreml", "m/kokoro"}, "phonemes h\u0259l\u02c8o\u028a\n", 40, 24000},
                      // 15 frames of 1920 samples: "Hello" is one word, so end of speech comes early.
                      SynthesisWriteSetCase{"pocketsay", {"m/Models"}, "", 15 * 1920, 24000},
                      SynthesisWriteSetCase{"styletts2say", {"m/styletts2", "m/kokoro", "m/reference.wav"}, "", 3850, 24000},
                      SynthesisWriteSetCase{"supertonicsay", {"m/supertonic-3"}, "", 10089, 44100}),
    [](const auto& info) { return info.param.tool; });

struct SynthesisRefusalCase {
    const char* name;
    std::string tool;
    bool isSetWritten = false;  // the tool's tiny set is in "m"
    std::vector<std::string> arguments;
    int exitStatus = 1;
    std::string reason;  // "{home}" stands for the home folder the tool runs with
};

void PrintTo(const SynthesisRefusalCase& c, std::ostream* out) { *out << c.name; }

class SynthesisRefusalTest : public ToolSynthesisTest, public ::testing::WithParamInterface<SynthesisRefusalCase> {};

// A set, a voice or a language the tool cannot use is refused saying where it looked and what to
// do, and nothing is written: no output, no folder, no cache.
TEST_P(SynthesisRefusalTest, saysWhereItLookedAndWhatToDo) {
    const SynthesisRefusalCase& c = GetParam();
    REQUIRE_TOOLS(c.tool.c_str());
    if (c.isSetWritten) writeSet(c.tool, "m");
    const ToolRun said = run(c.tool, c.arguments);
    std::string reason = c.reason;
    for (size_t at; (at = reason.find("{home}")) != std::string::npos;) reason.replace(at, 6, home.path().string());
    EXPECT_EQ(said.exitStatus, c.exitStatus);
    EXPECT_EQ(said.errors, c.tool + ": " + reason + "\n" +
                               (c.exitStatus == 2 ? "Run '" + c.tool + " --help' for usage.\n" : std::string()));
    EXPECT_THAT(said.output, IsEmpty());
    EXPECT_FALSE(fs::exists(home.path() / "out.wav"));
    EXPECT_FALSE(fs::exists(home.path() / "none"));
    EXPECT_FALSE(fs::exists(home.path() / ".cache"));
    if (!c.isSetWritten) {
        EXPECT_FALSE(fs::exists(home.path() / "m"));
    }
}

const std::string kKokoroCache = "{home}/.cache/sonalith/Models/kokoro-82m-coreml";
const std::string kTinyKokoro = "write a tiny one with `kokorosay --write-set m` and give `--models m`, or fetch the real "
                                "one with --online";

INSTANTIATE_TEST_SUITE_P(
    Tools, SynthesisRefusalTest,
    ::testing::Values(
        SynthesisRefusalCase{"kokorosayNoSetInItsModelsFolder", "kokorosay", false, {"--models", "none", "Hello", "out.wav"}, 1,
                             "no Kokoro set for en in none/kokoro-82m-coreml/ANE: write a tiny one with `kokorosay "
                             "--write-set none`, or fetch the real one with --online"},
        SynthesisRefusalCase{"kokorosayNoSetInTheCache", "kokorosay", false, {"Hello", "out.wav"}, 1,
                             "no Kokoro set for en in " + kKokoroCache + "/ANE: " + kTinyKokoro},
        SynthesisRefusalCase{"kokorosayNoMandarinSetInTheCache", "kokorosay", false,
                             {"--language", "zh", "Hello", "out.wav"}, 1,
                             "no Kokoro set for zh in " + kKokoroCache + "/ANE-zh: " + kTinyKokoro},
        SynthesisRefusalCase{"kokorosayUnknownVoice", "kokorosay", true,
                             {"--models", "m", "--voice", "nosuch", "Hello", "out.wav"}, 1,
                             "voice \"nosuch\" is not in m/kokoro-82m-coreml/ANE, which holds af_heart: give one of "
                             "those with --voice, or fetch it with --online"},
        SynthesisRefusalCase{"kokorosayVoiceOfAnotherLanguage", "kokorosay", true,
                             {"--models", "m", "--language", "zh", "--voice", "af_heart", "Hello", "out.wav"}, 1,
                             "voice \"af_heart\" is not in m/kokoro-82m-coreml/ANE-zh/voices, which holds zf_001: give "
                             "one of those with --voice, or fetch it with --online"},
        SynthesisRefusalCase{"kokorosayJapaneseText", "kokorosay", true,
                             {"--models", "m", "--language", "ja", "Hello", "out.wav"}, 2,
                             "--language ja needs --phonemes: Japanese has no text front end, so give <text> as its "
                             "phoneme string (kokorosay --language ja --phonemes PHONEMES out.wav)"},
        SynthesisRefusalCase{"kokorosayLanguageByName", "kokorosay", false, {"--language", "english", "Hello", "out.wav"}, 2,
                             "--language must be one of en, zh, ja (got english)"},
        SynthesisRefusalCase{"kokorosayListWithoutASet", "kokorosay", false, {"--list", "--models", "none"}, 1,
                             "no Kokoro set in none/kokoro-82m-coreml: write a tiny one with `kokorosay --write-set "
                             "none`, or fetch the real one with --online"},
        SynthesisRefusalCase{"pocketsayNoPackInTheCache", "pocketsay", false, {"Hello", "out.wav"}, 1,
                             "no Pocket TTS pack for the gpu placement in {home}/.cache/sonalith/Models/pocket-tts/v2.1/"
                             "english: write a tiny one with `pocketsay --write-set m` and give `--models m`, or fetch "
                             "the real one with --online"},
        SynthesisRefusalCase{"pocketsayUnknownVoice", "pocketsay", true,
                             {"--models", "m", "--voice", "nosuch", "Hello", "out.wav"}, 1,
                             "voice \"nosuch\" is not in m/Models/pocket-tts/v2.1/english/constants_bin, which holds "
                             "alba: give one of those with --voice, or fetch it with --online"},
        SynthesisRefusalCase{"pocketsayInt8OnTheAnePlacement", "pocketsay", true,
                             {"--models", "m", "--placement", "ane", "--int8", "Hello", "out.wav"}, 2,
                             "--int8 applies to the gpu placement only: the ane placement has no int8 model"},
        SynthesisRefusalCase{"pocketsayWriteSetWithAVoice", "pocketsay", false, {"--write-set", "m", "--voice", "alba"}, 2,
                             "--voice does not apply to --write-set"},
        SynthesisRefusalCase{"styletts2sayNoSetInItsModelsFolder", "styletts2say", false,
                             {"--models", "none", "Hello", "reference.wav", "out.wav"}, 1,
                             "no StyleTTS2 set in none/styletts2: write a tiny one with `styletts2say --write-set none`, "
                             "or fetch the real one with --online"},
        SynthesisRefusalCase{"supertonicsayNoSetInTheCache", "supertonicsay", false, {"Hello", "out.wav"}, 1,
                             "no Supertonic-3 set with the ane-int4 estimator in {home}/.cache/sonalith/Models/"
                             "supertonic-3: write a tiny one with `supertonicsay --write-set m` and give `--models m`, "
                             "or fetch the real one with --online"},
        SynthesisRefusalCase{"supertonicsayUnknownLanguage", "supertonicsay", true,
                             {"--models", "m", "--language", "xx", "Hello", "out.wav"}, 2,
                             "--language must be one of en, ko, ja, ar, bg, cs, da, de, el, es, et, fi, fr, hi, hr, hu, "
                             "id, it, lt, lv, nl, pl, pt, ro, ru, sk, sl, sv, tr, uk, vi, na (got xx)"},
        SynthesisRefusalCase{"supertonicsayUnknownVoice", "supertonicsay", true,
                             {"--models", "m", "--voice", "m9", "Hello", "out.wav"}, 2,
                             "--voice must be one of F1, F2, F3, F4, F5, M1, M2, M3, M4, M5 (got m9)"}),
    [](const auto& info) { return std::string(info.param.name); });

// A voice style the set lacks is named, with the ones it has.
TEST_F(ToolSynthesisTest, supertonicsayNamesAVoiceItsSetLacksAndTheOnesItHas) {
    REQUIRE_TOOLS("supertonicsay");
    writeSet("supertonicsay", "m");
    for (const char* voice : {"F1", "F3", "F4", "F5", "M1", "M2", "M3", "M4"}) {
        fs::remove(home.path() / "m" / "supertonic-3" / "voice_styles" / (std::string(voice) + ".json"));
    }
    const ToolRun said = run("supertonicsay", {"--models", "m", "--voice", "F1", "Hello", "out.wav"});
    EXPECT_EQ(said.exitStatus, 1);
    EXPECT_EQ(said.errors, "supertonicsay: voice F1 is not in m/supertonic-3/voice_styles, which holds F2, M5: give one "
                           "of those with --voice, or fetch it with --online\n");
    EXPECT_FALSE(fs::exists(home.path() / "out.wav"));
}

TEST_F(ToolSynthesisTest, kokorosayListsTheVoicesOfEachLanguageInItsSet) {
    REQUIRE_TOOLS("kokorosay");
    writeSet("kokorosay", "m");
    const ToolRun listed = run("kokorosay", {"--list", "--models", "m"});
    ASSERT_EQ(listed.exitStatus, 0) << listed.errors;
    EXPECT_EQ(listed.output, "en af_heart\nzh zf_001\nja jf_alpha\n");
    const ToolRun mandarin = run("kokorosay", {"--list", "--models", "m", "--language", "zh"});
    ASSERT_EQ(mandarin.exitStatus, 0) << mandarin.errors;
    EXPECT_EQ(mandarin.output, "zh zf_001\n");
}

TEST_F(ToolSynthesisTest, pocketsayListsTheVoicesOfItsPack) {
    REQUIRE_TOOLS("pocketsay");
    writeSet("pocketsay", "m");
    const ToolRun listed = run("pocketsay", {"--list", "--models", "m"});
    ASSERT_EQ(listed.exitStatus, 0) << listed.errors;
    EXPECT_EQ(listed.output, "alba\n");
}

// Downloads go to a closed port on this machine while one lives, so a fetch fails at once
// without leaving it.
class UnreachableRegistry {
    testsupport::ScopedEnvironment registry_{"REGISTRY_URL", "http://127.0.0.1:9"};
};

struct FailedFetchCase {
    std::string tool;
    std::vector<std::string> inputs;  // the words after the options
    std::string what;                 // what it fetches first
    std::string folder;               // where that goes, below --models
};

void PrintTo(const FailedFetchCase& c, std::ostream* out) { *out << c.tool; }

class FailedFetchTest : public ToolSynthesisTest, public ::testing::WithParamInterface<FailedFetchCase> {};

// A fetch that fails says what it fetched and where to, and takes back the folders it made, into
// --models or into the synthesis cache.
TEST_P(FailedFetchTest, saysWhatItFetchedAndLeavesNoEmptyFolder) {
    const FailedFetchCase& c = GetParam();
    REQUIRE_TOOLS(c.tool.c_str());
    const UnreachableRegistry registry;
    std::vector<std::string> arguments{"--online", "--models", "fresh"};
    arguments.insert(arguments.end(), c.inputs.begin(), c.inputs.end());
    const ToolRun said = run(c.tool, arguments);
    EXPECT_EQ(said.exitStatus, 1);
    EXPECT_THAT(said.errors, StartsWith(c.tool + ": could not fetch " + c.what + " into fresh/" + c.folder + ": "));
    EXPECT_FALSE(fs::exists(home.path() / "fresh"));

    arguments.erase(arguments.begin() + 1, arguments.begin() + 3);
    const ToolRun cached = run(c.tool, arguments);
    EXPECT_EQ(cached.exitStatus, 1);
    EXPECT_THAT(cached.errors, StartsWith(c.tool + ": could not fetch " + c.what + " into " + home.path().string() + "/"));
    EXPECT_FALSE(fs::exists(home.path() / ".cache"));
    EXPECT_FALSE(fs::exists(home.path() / "out.wav"));
}

INSTANTIATE_TEST_SUITE_P(
    Tools, FailedFetchTest,
    ::testing::Values(FailedFetchCase{"kokorosay", {"Hello", "out.wav"}, "the Kokoro set for en", "kokoro-82m-coreml/ANE"},
                      FailedFetchCase{"pocketsay", {"Hello", "out.wav"}, "the Pocket TTS pack", "Models/pocket-tts/v2.1/english"},
                      FailedFetchCase{"styletts2say", {"Hello", "reference.wav", "out.wav"}, "the StyleTTS2 set", "styletts2"},
                      FailedFetchCase{"supertonicsay", {"Hello", "out.wav"}, "the Supertonic-3 set", "supertonic-3"}),
    [](const auto& info) { return info.param.tool; });

// A voice that cannot be fetched is named, with the voices the set has.
TEST_F(ToolSynthesisTest, kokorosayNamesAVoiceItCannotFetchAndTheOnesItHas) {
    REQUIRE_TOOLS("kokorosay");
    writeSet("kokorosay", "m");
    const UnreachableRegistry registry;
    const ToolRun said = run("kokorosay", {"--online", "--models", "m", "--voice", "nosuch", "Hello", "out.wav"});
    EXPECT_EQ(said.exitStatus, 1);
    EXPECT_THAT(said.errors, StartsWith("kokorosay: could not fetch voice nosuch into m/kokoro-82m-coreml/ANE: "));
    EXPECT_THAT(said.errors, EndsWith("; the voices there are af_heart\n"));
    EXPECT_FALSE(fs::exists(home.path() / "out.wav"));
}

struct OnlineCase {
    std::string tool;
    std::string repository;  // what the registry serves
    std::string served;      // the folder of the tiny set in "m" that the registry serves as it
    std::string fetched;     // where the fetch puts it, below --models
};

void PrintTo(const OnlineCase& c, std::ostream* out) { *out << c.tool; }

class OnlineTest : public ToolSynthesisTest, public ::testing::WithParamInterface<OnlineCase> {};

// With --online a set missing from --models is fetched from the registry, and then spoken with.
TEST_P(OnlineTest, fetchesAMissingSetAndSpeaksWithIt) {
    const OnlineCase& c = GetParam();
    REQUIRE_TOOLS(c.tool.c_str());
    writeSet(c.tool, "m");
    testsupport::LocalRegistry registry;
    registry.addFolder(c.repository, home.path() / "m" / c.served);
    const testsupport::ScopedEnvironment address("REGISTRY_URL", registry.baseUrl().c_str());
    const testsupport::ScopedEnvironment certificate("SONALITH_EXTRA_CA_FILE", registry.caFile().c_str());
    const ToolRun said = run(c.tool, {"--online", "--models", "fresh", "Hello", "out.wav"});
    ASSERT_EQ(said.exitStatus, 0) << said.errors;
    EXPECT_TRUE(fs::is_directory(home.path() / "fresh" / c.fetched));
    EXPECT_GT(testsupport::readFile(home.path() / "out.wav").size(), 44u);
    EXPECT_FALSE(fs::exists(home.path() / ".cache"));
}

INSTANTIATE_TEST_SUITE_P(
    Tools, OnlineTest,
    ::testing::Values(OnlineCase{"supertonicsay", "Quenwave/supertonic-3-coreml", "supertonic-3", "supertonic-3"},
                      OnlineCase{"pocketsay", "Quenwave/pocket-tts-coreml", "Models/pocket-tts",
                                 "Models/pocket-tts/v2.1/english"}),
    [](const auto& info) { return info.param.tool; });

// The help with its lines joined, so that a phrase reads the same wherever a line breaks.
std::string joinedHelp(const std::string& help) {
    std::string joined;
    for (const char c : help) {
        const bool isSpace = c == ' ' || c == '\n';
        if (!isSpace) joined += c;
        else if (!joined.empty() && joined.back() != ' ') joined += ' ';
    }
    return joined;
}

struct HelpCase {
    std::string tool;
    std::vector<std::string> phrases;  // "{home}" stands for the home folder the tool runs with
};

void PrintTo(const HelpCase& c, std::ostream* out) { *out << c.tool; }

class SynthesisHelpTest : public ToolSynthesisTest, public ::testing::WithParamInterface<HelpCase> {};

// The help shows every default, the languages and voices a tool takes (or how to list them),
// where the models are looked for, and that every placement runs on the CPU in this build.
TEST_P(SynthesisHelpTest, showsTheDefaultsTheChoicesAndWhereTheModelsAre) {
    const HelpCase& c = GetParam();
    REQUIRE_TOOLS(c.tool.c_str());
    const ToolRun help = run(c.tool, {"--help"});
    ASSERT_EQ(help.exitStatus, 0);
    const std::string text = joinedHelp(help.output);
    for (std::string phrase : c.phrases) {
        for (size_t at; (at = phrase.find("{home}")) != std::string::npos;) phrase.replace(at, 6, home.path().string());
        EXPECT_THAT(text, HasSubstr(phrase));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Tools, SynthesisHelpTest,
    ::testing::Values(
        HelpCase{"kokorosay",
                 {"(default: {home}/.cache/sonalith/Models, the synthesis cache)",
                  "--language CODE the language of <text>: en English, zh Mandarin, ja Japanese (phonemes only) (one "
                  "of en, zh, ja; default: en)",
                  "--list print the voices of the set in --models",
                  "(default: af_heart for en, zf_001 for zh, jf_alpha for ja)",
                  "--speed S speaking rate (a number from 0.25 to 4; default: 1)",
                  "--phonemes take <text> as a ready phoneme string, of at most 510 characters"}},
        HelpCase{"pocketsay",
                 {"(default: {home}/.cache/sonalith, the synthesis cache)",
                  "Every placement runs on the CPU in this build: they differ only in the model files they load and "
                  "fetch (one of gpu, ane, ane-state; default: gpu)",
                  "--list print the voices of the set in --models", "(default: alba)",
                  "--temperature T sampling temperature (a number from 0 to 2; default: 0.7)",
                  "(a whole number from 0 to 9007199254740992; default: a new one each run)"}},
        HelpCase{"styletts2say",
                 {"(default: {home}/.cache/sonalith/Models, the synthesis cache)", "It speaks English only",
                  "acoustic half (a number from 0 to 1; default: 0.3)", "prosodic half (a number from 0 to 1; default: 0.7)",
                  "--seed N seed of the diffusion noise (a whole number from 0 to 9007199254740992; default: 0)",
                  "--phonemes take <text> as a ready phoneme string, in IPA, of at most 255 characters"}},
        HelpCase{"supertonicsay",
                 {"(default: {home}/.cache/sonalith/Models, the synthesis cache)",
                  "(one of en, ko, ja, ar, bg, cs, da, de, el, es, et, fi, fr, hi, hr, hu, id, it, lt, lv, nl, pl, pt, "
                  "ro, ru, sk, sl, sv, tr, uk, vi, na; default: en)",
                  "(one of F1, F2, F3, F4, F5, M1, M2, M3, M4, M5; default: M1)",
                  "--steps N denoising steps (a whole number from 0 to 1000; default: 8)",
                  "(a number from 0.25 to 4; default: 1.05)", "(a number from 0 to 10 seconds; default: 0.05)",
                  "Every build runs on the CPU here", "default: ane-int4)"}}),
    [](const auto& info) { return info.param.tool; });

}  // namespace
}  // namespace sonalith::tooltest
