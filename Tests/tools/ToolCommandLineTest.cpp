// Every tool as a new user meets it: --help answers on standard output and writes nothing, and a
// refused command line says which word and why, then points at --help, with exit status 2.
#include "ToolRunner.hpp"

#include "Support/TestFiles.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace sonalith::tooltest {
namespace {

namespace fs = std::filesystem;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// The fifteen tools that ToolHelpTest runs through, one test instance each, named after the tool;
// a tool added here must answer --help and -h as the test below demands, or the suite fails for
// it.
const std::vector<std::string> kEveryTool{
    "ctcspot",        "diarize",    "kokorosay",   "lseend",    "modelrun",      "multilingualrun",
    "offlinediarize", "offlinerun", "parakeetset", "pocketsay", "sortformer",    "streamrun",
    "styletts2say",   "supertonicsay", "vadrun"};

// Each instance gets its own temporary folder as the tool's working directory, so the emptiness
// check at the end sees only what that one tool wrote.
class ToolHelpTest : public ::testing::TestWithParam<std::string> {
protected:
    // Created fresh for every test instance; the final fs::is_empty check relies on nothing else
    // having written here.
    testsupport::TemporaryDirectory folder;
};

// Both spellings must give the same answer: exit status 0, usage text on standard output opening
// with the tool's own name, the help option listed, and nothing at all on standard error.
TEST_P(ToolHelpTest, helpAndItsShortFormPrintTheUsageAndWriteNothing) {
    REQUIRE_TOOLS(GetParam());
    for (const char* word : {"--help", "-h"}) {
        // Each word is run alone, with the test's folder as the third argument of runTool; the
        // returned ToolRun carries the exit status and both captured streams checked below.
        const ToolRun run = runTool(GetParam(), {word}, folder.path());
        EXPECT_EQ(run.exitStatus, 0) << word;
        // The prefix is built from the parameter, so for "vadrun" the output must start with
        // "usage: vadrun".
        EXPECT_THAT(run.output, StartsWith("usage: " + GetParam())) << word;
        // A plain substring search; the two leading spaces are part of the match, so the option
        // list's indentation is checked too.
        EXPECT_NE(run.output.find("  -h, --help"), std::string::npos) << word;
        EXPECT_THAT(run.errors, IsEmpty()) << word;
    }
    // The tools that take a folder once wrote their set into one named "--help".
    const ToolRun run = runTool(GetParam(), {"out", "--help"}, folder.path());
    // "out" comes before --help here, yet the status is still 0: --help is honoured even after a
    // positional word.
    EXPECT_EQ(run.exitStatus, 0);
    // The folder must stay empty: neither a folder named "out" nor one named "--help" may have
    // been created.
    EXPECT_TRUE(fs::is_empty(folder.path()));
}

// ValuesIn draws the parameters from kEveryTool; the lambda makes each tool's name the test name,
// which works because every name there is plain lowercase letters.
INSTANTIATE_TEST_SUITE_P(Tools, ToolHelpTest, ::testing::ValuesIn(kEveryTool),
                         [](const auto& info) { return info.param; });

// /dev/full is given as runTool's fourth argument; every write to it fails. Both a help run and a
// set write must then report that failure with exit status 1 instead of ending as if they had
// succeeded.
TEST(ToolOutputTest, anOutputThatCannotBeWrittenIsAFailure) {
    REQUIRE_TOOLS("vadrun");
    // GTEST_SKIP marks the test skipped, not failed, where the device does not exist.
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "this system has no /dev/full";
    testsupport::TemporaryDirectory folder;
    // The first word of each argument list labels the failure messages below, telling the --help
    // run from the --write-set run.
    for (const std::vector<std::string>& arguments : {std::vector<std::string>{"--help"}, {"--write-set", "m"}}) {
        const ToolRun run = runTool("vadrun", arguments, folder.path(), "/dev/full");
        // Status 1 here, not the 2 of a refused command line: the words were accepted, and only
        // the output failed.
        EXPECT_EQ(run.exitStatus, 1) << arguments[0];
        EXPECT_EQ(run.errors, "vadrun: cannot write to standard output\n") << arguments[0];
    }
}

// One refused command line: name is the test's name, tool and arguments are what is run, and
// reason is the text expected between "<tool>: " and the end of the first error line.
struct RefusalCase {
    const char* name;
    std::string tool;
    std::vector<std::string> arguments;
    std::string reason;
};

// Lets gtest show a failing case by its name rather than by its fields' bytes.
void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }

// As with ToolHelpTest, a fresh folder per case, so the emptiness check below belongs to that one
// run.
class ToolRefusalTest : public ::testing::TestWithParam<RefusalCase> {
protected:
    testsupport::TemporaryDirectory folder;
};

// A refusal has a fixed shape: exit status 2, nothing on standard output, exactly two lines on
// standard error, and nothing written, even for cases that name --write-set m.
TEST_P(ToolRefusalTest, saysWhichWordAndWhyThenPointsAtHelp) {
    const RefusalCase& c = GetParam();
    REQUIRE_TOOLS(c.tool);
    const ToolRun run = runTool(c.tool, c.arguments, folder.path());
    EXPECT_EQ(run.exitStatus, 2);
    // For chunkOutOfRange this is "diarize: --chunk must be a whole number from 1 to 10 seconds
    // (got 10.5)\nRun 'diarize --help' for usage.\n".
    EXPECT_EQ(run.errors, c.tool + ": " + c.reason + "\nRun '" + c.tool + " --help' for usage.\n");
    EXPECT_THAT(run.output, IsEmpty());
    // Cases such as runOptionWithWriteSet pass --write-set m, so an empty folder shows the refusal
    // came before any set was written.
    EXPECT_TRUE(fs::is_empty(folder.path()));
}

// The files the cases name (a.wav, the models folders m and v, b.mlmodelc) are never created in
// the folder, so each expected reason must come from the words alone; a tool that got past them
// would fail with some other message and the exact comparison would catch it. The lambda makes
// each case's name its test name, so names must stay unique.
INSTANTIATE_TEST_SUITE_P(
    Cases, ToolRefusalTest,
    ::testing::Values(
        RefusalCase{"chunkOutOfRange", "diarize", {"--chunk", "10.5", "--models", "m", "a.wav"},
                    "--chunk must be a whole number from 1 to 10 seconds (got 10.5)"},
        RefusalCase{"overlapAsLongAsTheChunk", "diarize", {"--chunk", "5", "--overlap", "5", "--models", "m", "a.wav"},
                    "--overlap must be shorter than the chunk (5.0 seconds; got 5.0)"},
        // The diarizer cuts whole seconds: half a second of overlap would be a whole one there,
        // as long as the chunk.
        RefusalCase{"overlapInPartsOfASecond", "diarize", {"--chunk", "1", "--overlap", "0.5", "--models", "m", "a.wav"},
                    "--overlap must be a whole number from 0 to 9 seconds (got 0.5)"},
        RefusalCase{"thresholdAboveSquareRootOfTwo", "offlinediarize", {"--threshold", "1.5", "--models", "m", "a.wav"},
                    "--threshold must be a number above 0 and at most 1.4142135623730951 (got 1.5)"},
        RefusalCase{"thresholdZero", "offlinediarize", {"--threshold", "0", "--models", "m", "a.wav"},
                    "--threshold must be a number above 0 and at most 1.4142135623730951 (got 0)"},
        RefusalCase{"thresholdTooCloseToZero", "offlinediarize", {"--threshold", "1e-400", "--models", "m", "a.wav"},
                    "--threshold must be a number a double can hold (got 1e-400: too close to zero)"},
        RefusalCase{"exactSpeakersBelowTheLeast", "offlinediarize",
                    {"--speakers", "1", "--min-speakers", "2", "--models", "m", "a.wav"},
                    "Invalid configuration: clustering.numSpeakers must be at least clustering.minSpeakers, got 1 and 2"},
        RefusalCase{"leastSpeakersAboveTheMost", "offlinediarize",
                    {"--min-speakers", "3", "--max-speakers", "2", "--models", "m", "a.wav"},
                    "Invalid configuration: clustering.minSpeakers must be at most clustering.maxSpeakers, got 3 and 2"},
        RefusalCase{"notANumber", "vadrun", {"--threshold", "nan", "--models", "m", "a.wav"},
                    "--threshold must be a number from 0 to 1 (got nan)"},
        // The audio and diarization tools read their models from --models, never from a
        // positional word, and say how to get a set when it is left out.
        RefusalCase{"vadrunWithoutModels", "vadrun", {"a.wav"},
                    "needs --models DIR, the folder of its models; `vadrun --write-set DIR` writes a tiny set"},
        RefusalCase{"diarizeWithoutModels", "diarize", {"a.wav"},
                    "needs --models DIR, the folder of its models; `diarize --write-set DIR` writes a tiny set"},
        RefusalCase{"sortformerWithoutModels", "sortformer", {"--offline", "a.wav"},
                    "needs --models DIR, the folder of its models; `sortformer --write-set DIR` writes a tiny set"},
        RefusalCase{"lseendWithoutModels", "lseend", {"a.wav"},
                    "needs --models DIR, the folder of its models; `lseend --write-set DIR` writes a tiny set"},
        RefusalCase{"modelsFolderAsAWord", "diarize", {"a.wav", "m"}, "expects <audio-file> (got 2 words)"},
        RefusalCase{"downloadIsNoOption", "offlinediarize", {"--download", "--models", "m", "a.wav"},
                    "unknown option --download"},
        RefusalCase{"runOptionWithWriteSet", "vadrun", {"--write-set", "m", "--threshold", "0.5"},
                    "--threshold does not apply to --write-set"},
        RefusalCase{"onlineWithWriteSet", "offlinediarize", {"--write-set", "m", "--online"},
                    "--online does not apply to --write-set"},
        RefusalCase{"modeWithWriteSet", "sortformer", {"--offline", "--write-set", "m"},
                    "--offline does not apply to --write-set"},
        RefusalCase{"audioWithWriteSet", "lseend", {"--write-set", "m", "a.wav"},
                    "expects no file or folder (got 1 word)"},
        RefusalCase{"streamAndOffline", "sortformer", {"--stream", "--offline", "--models", "m", "a.wav"},
                    "--stream and --offline exclude each other"},
        RefusalCase{"speculativeNotANumber", "multilingualrun", {"--write-set", "v", "--speculative", "abc"},
                    "--speculative must be a whole number from 1 to 64 (got abc)"},
        RefusalCase{"speculativeWithoutWriteSet", "multilingualrun", {"--speculative", "2", "--models", "v", "a.wav"},
                    "--speculative needs --write-set"},
        RefusalCase{"multilingualWithoutModels", "multilingualrun", {"a.wav"},
                    "needs --models DIR, the folder of its models; `multilingualrun --write-set DIR` writes a tiny set"},
        RefusalCase{"unknownOption", "pocketsay", {"-x", "Hello", "o.wav"},
                    "unknown option -x; to pass text that starts with '-', put -- before it"},
        RefusalCase{"unknownOptionOfAToolWithoutText", "vadrun", {"-x", "--models", "m", "a.wav"},
                    "unknown option -x; to pass a file name that starts with '-', put -- before it"},
        RefusalCase{"optionTakenAsFolder", "pocketsay", {"--models", "--online", "Hello", "o.wav"},
                    "--models must be a DIR name, not an option (got --online)"},
        RefusalCase{"missingValue", "kokorosay", {"Hello", "o.wav", "--voice"}, "--voice needs a value"},
        RefusalCase{"emptyModelsFolder", "vadrun", {"--models", "", "a.wav"}, "--models must be a DIR name (got an empty value)"},
        RefusalCase{"tooFewWords", "supertonicsay", {"Hello"}, "expects <text> <out.wav> (got 1 word)"},
        RefusalCase{"setIntoAnOption", "kokorosay", {"--write-set", "--models"},
                    "--write-set must be a DIR name, not an option (got --models)"},
        RefusalCase{"unknownEngine", "streamrun", {"--engine", "nosuch", "a.wav"},
                    "--engine must be one of parakeet-eou-160ms, parakeet-eou-320ms, parakeet-eou-1280ms, nemotron-2240ms, "
                    "nemotron-1120ms, nemotron-560ms, parakeet-unified-2080ms, parakeet-unified-1120ms, "
                    "parakeet-unified-320ms, parakeet-unified-640ms, parakeet-unified-offline-15s, sliding-window "
                    "(got nosuch)"},
        RefusalCase{"streamrunWithoutEngine", "streamrun", {"--models", "m", "a.wav"},
                    "needs --engine NAME, the engine to stream through"},
        RefusalCase{"streamrunCommitWhileWriting", "streamrun", {"--engine", "nemotron-560ms", "--write-set", "m", "--commit"},
                    "--commit does not apply to --write-set"},
        RefusalCase{"offlinerunWithoutEngine", "offlinerun", {"--models", "m", "a.wav"},
                    "needs --engine NAME, the recogniser: cohere, paraformer or sensevoice"},
        RefusalCase{"offlinerunWithoutModels", "offlinerun", {"--engine", "paraformer", "a.wav"},
                    "needs --models DIR, the folder of its models; `offlinerun --engine paraformer --write-set DIR` writes "
                    "a tiny set"},
        // Prompt and text share the decoder's 108 positions; the prompt takes 10.
        RefusalCase{"moreTokensThanTheDecoderHolds", "offlinerun", {"--engine", "cohere", "--max-new-tokens", "99", "a.wav"},
                    "--max-new-tokens must be a whole number from 0 to 98 (got 99)"},
        RefusalCase{"senseVoiceLanguageAsANumber", "offlinerun",
                    {"--engine", "sensevoice", "--models", "m", "--language", "4", "a.wav"},
                    "--language must be one of auto, zh, en, yue, ja, ko for sensevoice (got 4)"},
        RefusalCase{"cohereUnknownLanguage", "offlinerun", {"--engine", "cohere", "--models", "m", "--language", "xx", "a.wav"},
                    "--language must be one of en, fr, de, es, it, pt, nl, pl, el, ar, ja, zh, vi, ko for cohere (got xx)"},
        RefusalCase{"optionOfAnotherEngine", "offlinerun", {"--engine", "paraformer", "--decoder", "v1", "--models", "m", "a.wav"},
                    "--decoder does not apply to paraformer"},
        RefusalCase{"repeatZero", "modelrun", {"--repeat", "0", "b.mlmodelc"},
                    "--repeat must be a whole number from 1 to 1000000 (got 0)"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sonalith::tooltest
