// The command-line rules every tool shares, read against a small tool of their own.
#include "common/CommandLine.hpp"

#include "Support/StandardStreamCapture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <new>
#include <ostream>
#include <stdexcept>

namespace sonalith::tools {
namespace {

using ::testing::ElementsAre;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

// A function-local static, built once and shared by every test. It holds a flag, a repeatable
// text, a path, ranged numbers and counts, and a choice with a default. Its option order is the
// order chosenWords and helpText follow. The --ratio bound is the square root of two and the
// --seed bound is 2^53.
const ToolSpec& sampleTool() {
    static const ToolSpec tool{
        .name = "sample",
        .usages = {"[options] <in> <out>", "--write <folder>"},
        .description = "Copies <in> to <out>.",
        .options = {flagOption("--loud", "say more"), repeatable(textOption("--voice", "NAME", "the voice")),
                    pathOption("--write", "FOLDER", "write the set"),
                    withDefault(numberOption("--chunk", "S", "chunk length", 1.0, 10.0, "seconds"), "5"),
                    countOption("--beam", "N", "beam width", 1, 1000),
                    numberAboveOption("--gain", "G", "gain", 0.0, 2.0),
                    withDefault(choiceOption("--mode", "M", "how", {"fast", "slow"}), "fast"),
                    numberAboveOption("--ratio", "R", "ratio", 0.0, std::sqrt(2.0)),
                    countOption("--seed", "N", "noise seed", 0, 9007199254740992),
                    countOption("--wait", "S", "pause", 0, 60, "seconds")},
        .takesFileNames = true};
    return tool;
}

// Builds a CommandLine with the sample spec, which throws UsageError on a refused line.
CommandLine read(const std::vector<std::string>& words) { return CommandLine(sampleTool(), words); }

TEST(CommandLineTest, readsOptionsAndPositionalWordsInAnyOrder) {
    // Options and positional words mix freely. text gives the last --voice ("bo"), while texts
    // keeps both values in the order given.
    const CommandLine line = read({"in.wav", "--chunk", "10", "--voice", "ada", "--loud", "out.wav", "--voice", "bo"});
    EXPECT_THAT(line.positional(), ElementsAre("in.wav", "out.wav"));
    EXPECT_EQ(line.number("--chunk"), 10.0);
    EXPECT_EQ(line.text("--voice"), "bo");
    EXPECT_THAT(line.texts("--voice"), ElementsAre("ada", "bo"));
    EXPECT_TRUE(line.has("--loud"));
    EXPECT_FALSE(line.has("--beam"));
    // An option that was not given has no count rather than zero.
    EXPECT_EQ(line.count("--beam"), std::nullopt);
}

// What a run chose reads the same whatever order the words came in: the tool's own order, each
// option with its value, the repeated ones in the order given.
TEST(CommandLineTest, tellsTheChosenWordsInTheToolsOrder) {
    // Given out of the spec's order, with an excluded option and a positional word mixed in.
    const CommandLine line = read({"--mode", "slow", "--write", "set", "--voice", "ada", "--loud", "--voice", "bo", "in"});
    // --write is excluded and the positional "in" is no chosen word. --chunk has a default but was
    // not given, so it is absent. The rest follow the spec's order --loud, --voice, --mode, not
    // the command line's.
    EXPECT_THAT(line.chosenWords({"--write"}), ElementsAre("sample", "--loud", "--voice", "ada", "--voice", "bo", "--mode", "slow"));
    // With only the excluded option given, the list is the tool's name alone.
    EXPECT_THAT(read({"--write", "set"}).chosenWords({"--write"}), ElementsAre("sample"));
}

TEST(CommandLineTest, readsEveryNumberADoubleHolds) {
    // 1e-46 is below the smallest float, 4e-320 a subnormal double, and the square root of two
    // and 2^53 are the bounds themselves.
    const CommandLine line = read({"--gain", "1e-46", "--ratio", "1.4142135623730951", "--seed", "9007199254740992"});
    // 1e-46 survives intact, which a float would lose; numbers are read as doubles.
    EXPECT_EQ(line.number("--gain"), 1e-46);
    EXPECT_EQ(line.number("--ratio"), std::sqrt(2.0));
    // 2^53 is accepted because the --seed range includes its upper bound.
    EXPECT_EQ(line.count("--seed"), 9007199254740992);
    EXPECT_EQ(read({"--gain", "4e-320"}).number("--gain"), 4e-320);
}

TEST(CommandLineTest, aDoubleDashEndsTheOptions) {
    // After "--", "-5 degrees" and "--help" are file names, so no help is asked for.
    const CommandLine line = read({"--loud", "--", "-5 degrees", "--help"});
    EXPECT_FALSE(line.isHelp());
    EXPECT_THAT(line.positional(), ElementsAre("-5 degrees", "--help"));
}

TEST(CommandLineTest, helpWinsOverEveryOtherWord) {
    // Help is found next to a value above --chunk's range (99 against 10) and after an unknown
    // option, both of which would otherwise be refused.
    EXPECT_TRUE(read({"--chunk", "99", "-h"}).isHelp());
    EXPECT_TRUE(read({"--nosuch", "--help"}).isHelp());
}

// One refused command line: name labels the test instance, and message is the exact UsageError
// text.
struct RefusedLine {
    const char* name;
    std::vector<std::string> words;
    std::string message;
};

// GoogleTest prints a parameter through PrintTo, so a failure shows the case name instead of raw
// bytes.
void PrintTo(const RefusedLine& c, std::ostream* out) { *out << c.name; }

class CommandLineRefusalTest : public ::testing::TestWithParam<RefusedLine> {};

TEST_P(CommandLineRefusalTest, saysWhichWordAndWhy) {
    // StrEq makes the whole message part of the rule, not a substring.
    EXPECT_THAT([&] { read(GetParam().words); }, ThrowsMessage<UsageError>(StrEq(GetParam().message)));
}

// Each test instance is named after its case. A word starting with '-' gets the "--" hint only
// because the sample tool takes file names. Every kind of option gives its own wording for an
// empty value. 1e-400 cannot be held by a double and gets its own reason, while 1e999 is reported
// as outside --chunk's range. 9007199254740993 would round to 2^53 as a double, so refusing it
// shows counts are not judged on the parsed double alone.
INSTANTIATE_TEST_SUITE_P(
    Lines, CommandLineRefusalTest,
    ::testing::Values(
        RefusedLine{"unknownOption", {"--nosuch"}, "unknown option --nosuch"},
        RefusedLine{"fileNameThatStartsWithADash", {"in.wav", "-take1.wav"},
                    "unknown option -take1.wav; to pass a file name that starts with '-', put -- before it"},
        RefusedLine{"repeatedOption", {"--chunk", "2", "in", "--chunk", "3"}, "--chunk is given more than once; give it once"},
        RefusedLine{"repeatedFlag", {"--loud", "--loud"}, "--loud is given more than once; give it once"},
        RefusedLine{"singleDashWord", {"-"}, "unknown option -; to pass a file name that starts with '-', put -- before it"},
        RefusedLine{"missingValue", {"--voice"}, "--voice needs a value"},
        RefusedLine{"valueCutByDoubleDash", {"--voice", "--", "x"}, "--voice needs a value"},
        RefusedLine{"belowTheRange", {"--chunk", "0.5"}, "--chunk must be a number from 1 to 10 seconds (got 0.5)"},
        RefusedLine{"notANumber", {"--chunk", "ten"}, "--chunk must be a number from 1 to 10 seconds (got ten)"},
        RefusedLine{"infinity", {"--chunk", "inf"}, "--chunk must be a number from 1 to 10 seconds (got inf)"},
        RefusedLine{"excludedLowest", {"--gain", "0"}, "--gain must be a number above 0 and at most 2 (got 0)"},
        RefusedLine{"fractionalCount", {"--beam", "1.5"}, "--beam must be a whole number from 1 to 1000 (got 1.5)"},
        RefusedLine{"unknownChoice", {"--mode", "warp"}, "--mode must be one of fast, slow (got warp)"},
        RefusedLine{"optionAsFolder", {"--write", "--loud"}, "--write must be a FOLDER name, not an option (got --loud)"},
        // An empty word (an unset shell variable) once read as "a FOLDER name, not an option (got )".
        RefusedLine{"emptyFolder", {"--write", ""}, "--write must be a FOLDER name (got an empty value)"},
        RefusedLine{"emptyText", {"--voice", ""}, "--voice must be a NAME (got an empty value)"},
        RefusedLine{"emptyNumber", {"--chunk", ""}, "--chunk must be a number from 1 to 10 seconds (got an empty value)"},
        RefusedLine{"emptyCount", {"--beam", ""}, "--beam must be a whole number from 1 to 1000 (got an empty value)"},
        RefusedLine{"emptyChoice", {"--mode", ""}, "--mode must be one of fast, slow (got an empty value)"},
        RefusedLine{"numberTooCloseToZero", {"--gain", "1e-400"},
                    "--gain must be a number a double can hold (got 1e-400: too close to zero)"},
        RefusedLine{"numberBeyondADouble", {"--chunk", "1e999"}, "--chunk must be a number from 1 to 10 seconds (got 1e999)"},
        RefusedLine{"justAboveAnIrrationalBound", {"--ratio", "1.4142135623730954"},
                    "--ratio must be a number above 0 and at most 1.4142135623730951 (got 1.4142135623730954)"},
        RefusedLine{"countJustAboveTwoToTheFiftyThird", {"--seed", "9007199254740993"},
                    "--seed must be a whole number from 0 to 9007199254740992 (got 9007199254740993)"},
        RefusedLine{"fractionalCountInSeconds", {"--wait", "2.5"}, "--wait must be a whole number from 0 to 60 seconds (got 2.5)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CommandLineTest, checksTheWordsTheToolNeeds) {
    // One word against two names; the count reads "1 word" in the singular.
    EXPECT_THAT([] { read({"in.wav"}).expectPositional({"<in>", "<out>"}); },
                ThrowsMessage<UsageError>(StrEq("expects <in> <out> (got 1 word)")));
    // An empty list of names is written "no file or folder", and two words are "2 words".
    EXPECT_THAT([] { read({"a", "b"}).expectPositional({}); },
                ThrowsMessage<UsageError>(StrEq("expects no file or folder (got 2 words)")));
    // requireWith refuses when the first option is given without the second.
    EXPECT_THAT([] { read({"--loud"}).requireWith("--loud", "--beam"); },
                ThrowsMessage<UsageError>(StrEq("--loud needs --beam")));
    // refuseAll names the first listed option that was given, with the reason option it does not
    // apply to.
    EXPECT_THAT([] { read({"--beam", "2"}).refuseAll({"--loud", "--beam"}, "--write"); },
                ThrowsMessage<UsageError>(StrEq("--beam does not apply to --write")));
}

TEST(CommandLineTest, helpListsEachOptionWithItsRange) {
    // The meaning column starts two spaces after the widest option with its value ("--write
    // FOLDER", 14 characters), so every meaning starts at column 18. Ranges, units and defaults
    // come from the spec, and the "--" line wraps at a word under that column. "-h, --help" is
    // always listed last.
    EXPECT_EQ(helpText(sampleTool()),
              "usage: sample [options] <in> <out>\n"
              "       sample --write <folder>\n"
              "\n"
              "Copies <in> to <out>.\n"
              "\n"
              "options:\n"
              "  --loud          say more\n"
              "  --voice NAME    the voice\n"
              "  --write FOLDER  write the set\n"
              "  --chunk S       chunk length (a number from 1 to 10 seconds; default: 5)\n"
              "  --beam N        beam width (a whole number from 1 to 1000)\n"
              "  --gain G        gain (a number above 0 and at most 2)\n"
              "  --mode M        how (one of fast, slow; default: fast)\n"
              "  --ratio R       ratio (a number above 0 and at most 1.4142135623730951)\n"
              "  --seed N        noise seed (a whole number from 0 to 9007199254740992)\n"
              "  --wait S        pause (a whole number from 0 to 60 seconds)\n"
              "  --              end the options: every word after it is a file or folder name, even one that\n"
              "                  starts with '-'\n"
              "  -h, --help      print this help and exit\n");
}

// Without file names or text to take, an unknown option is only that, and the help has no "--".
TEST(CommandLineTest, aToolWithoutPositionalWordsNamesNoWayRound) {
    // With no takesFileNames, an unknown option gets no "--" hint and the help lists no "--" line.
    const ToolSpec tool{.name = "plain", .usages = {"[--loud]"}, .options = {flagOption("--loud", "say more")}};
    EXPECT_THAT([&] { CommandLine(tool, {"-x.wav"}); }, ThrowsMessage<UsageError>(StrEq("unknown option -x.wav")));
    // Here the widest entry is "-h, --help" at 10 characters, so meanings start at column 14.
    EXPECT_EQ(helpText(tool),
              "usage: plain [--loud]\n"
              "\n"
              "options:\n"
              "  --loud      say more\n"
              "  -h, --help  print this help and exit\n");
}

TEST(CommandLineTest, helpWrapsALongMeaningUnderItsColumn) {
    // Two long choices force the choice list to wrap.
    const ToolSpec tool{.name = "wide", .usages = {""},
                        .options = {choiceOption("--mode", "M", "how", {std::string(60, 'a'), std::string(40, 'b')})}};
    // The wrap falls after the comma, and the second choice continues under the meaning column
    // rather than at the line start.
    EXPECT_EQ(helpText(tool),
              "usage: wide\n"
              "\n"
              "options:\n"
              "  --mode M    how (one of " + std::string(60, 'a') + ",\n"
              "              " + std::string(40, 'b') + ")\n"
              "  -h, --help  print this help and exit\n");
}

// failure runs inside the tool's command and throws in its own way. message is all that standard
// error must hold.
struct FailureCase {
    const char* name;
    std::vector<std::string> words;
    std::function<void()> failure;
    std::string message;
};

// Prints only the case name, as for the other parameterised cases.
void PrintTo(const FailureCase& failureCase, std::ostream* out) { *out << failureCase.name; }

class RunToolFailureTest : public ::testing::TestWithParam<FailureCase> {};

// The library's own texts ("std::bad_alloc", "vector::_M_default_append") say neither what ran
// out nor during what, and an exception of no standard type has no text at all.
TEST_P(RunToolFailureTest, saysWhatRanOutAndDuringWhichCommand) {
    // The usages begin with the command words write-set and rescore. In the cases below, the word
    // after the program name is named in the message only when it is one of these, so "in.wav"
    // yields plain "spot".
    const ToolSpec tool{.name = "spot", .usages = {"write-set <folder>", "rescore [options] <vocabulary>", "[options] <in>"}};
    // The program's own name comes first, as a shell would pass it.
    std::vector<std::string> words{"spot"};
    words.insert(words.end(), GetParam().words.begin(), GetParam().words.end());
    std::vector<char*> argv;
    // The pointers stay valid because `words` does not change after this loop.
    for (std::string& word : words) argv.push_back(word.data());
    int status = 0;
    const testing::CapturedStreams streams = testing::captureStandardStreams([&] {
        // The command returns 0 only if failure returns, so status 1 shows runTool caught what was
        // thrown. It turned the exception into one line on standard error and nothing on standard
        // output.
        status = runTool(tool, static_cast<int>(argv.size()), argv.data(), [&](const CommandLine&) {
            GetParam().failure();
            return 0;
        });
    });
    EXPECT_EQ(status, 1);
    EXPECT_EQ(streams.standardError, GetParam().message);
    EXPECT_EQ(streams.standardOutput, "");
}

// Derives from nothing, so it carries no what() text to report.
struct UnknownThing {};

// std::bad_alloc is named as running out of memory, with or without a command word.
// reserve(SIZE_MAX) throws std::length_error, whose library text appears in brackets. A type
// outside std::exception gets a line of unknown kind. A runtime_error keeps its own text after the
// tool name.
INSTANTIATE_TEST_SUITE_P(
    Failures, RunToolFailureTest,
    ::testing::Values(
        FailureCase{"outOfMemoryInACommand", {"rescore", "terms.txt"}, [] { throw std::bad_alloc(); },
                    "spot: out of memory while running spot rescore (std::bad_alloc): the input, the models or an option "
                    "need more memory than this machine can give\n"},
        FailureCase{"outOfMemoryWithoutACommand", {"in.wav"}, [] { throw std::bad_alloc(); },
                    "spot: out of memory while running spot (std::bad_alloc): the input, the models or an option need "
                    "more memory than this machine can give\n"},
        FailureCase{"sizeTooLarge", {"write-set", "out"}, [] { std::vector<float>().reserve(SIZE_MAX); },
                    "spot: a size too large to hold in memory while running spot write-set (vector::reserve)\n"},
        FailureCase{"unknownKind", {"rescore", "terms.txt"}, [] { throw UnknownThing(); },
                    "spot: stopped by an error of unknown kind while running spot rescore\n"},
        FailureCase{"otherErrorsKeepTheirText", {"in.wav"}, [] { throw std::runtime_error("cannot read \"in.wav\""); },
                    "spot: cannot read \"in.wav\"\n"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sonalith::tools
