/*
 * Tests the ARPA language model reader and its bigram scoring. A fixture writes text to model.arpa
 * in a temporary directory, loads it, and keeps what the load printed to standard error. Each case
 * can therefore check both the parsed unigram and bigram tables and the warnings. Parameterised
 * suites cover the two entry layouts, values that cause the whole file to be refused, and paths
 * that are not regular files or that exceed the size and line bounds. The path cases run in a
 * child process. Values are log10 in the file, and the tests expect them stored and scored in
 * natural log, scaled by 2.3025851.
 */
#include "Sonalith/ASR/Parakeet/SlidingWindow/CTC/ARPALanguageModel.hpp"

#include "Support/GuardedCall.hpp"
#include "Support/ModelBundleBuilder.hpp"
#include "Support/StandardStreamCapture.hpp"
#include "Support/TestFiles.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <ostream>

namespace sonalith {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

class ARPALanguageModelTest : public ::testing::Test {
protected:
    // Loads `text` as a file and keeps what was written to standard error.
    ARPALanguageModel load(const std::string& text) {
        // Every load in a test writes the same path, so a later load replaces the file and log_
        // holds only the latest load's output.
        const fs::path path = directory_.path() / "model.arpa";
        // Binary mode writes \r and any other bytes exactly as given, which the trimming and UTF-8
        // tests rely on.
        std::ofstream(path, std::ios::binary) << text;
        ARPALanguageModel model;
        // The model is assigned inside the capture, so whatever parsing writes to standard error
        // lands in log_.
        log_ = testing::captureStandardStreams([&] { model = ARPALanguageModel::load(path); }).standardError;
        return model;
    }

    testsupport::TemporaryDirectory directory_;
    std::string log_;
};

// The same model in the two layouts of an entry line: every word in a field of its own, and the
// toolkits' layout, where an n-gram's words share one field separated by spaces.
struct ARPAFormCase {
    const char* name;
    std::string text;
};

class ARPAEntryFormTest : public ARPALanguageModelTest, public ::testing::WithParamInterface<ARPAFormCase> {};

// Worked from the text: "the" has log10 -1.0, which becomes -2.3025851, and a backoff of -0.5,
// which becomes -1.1512926. score("york", "the") finds no bigram, so it adds the backoff of "the"
// (-0.5) to the unigram of "york" (-2.5), times ln 10. "new" has a non-numeric backoff, read as 0,
// so score("city", "new") is the unigram of "city" alone.
TEST_P(ARPAEntryFormTest, readsUnigramsAndBigramsInNaturalLog) {
    const ARPALanguageModel model = load(GetParam().text);
    ASSERT_EQ(model.unigrams.size(), 5u);
    EXPECT_FLOAT_EQ(model.unigrams.at("the").logProb, -2.3025851f);
    EXPECT_FLOAT_EQ(model.unigrams.at("the").backoff, -1.1512926f);
    EXPECT_FLOAT_EQ(model.unigrams.at("hello").logProb, -3.4538777f);
    EXPECT_FLOAT_EQ(model.unigrams.at("hello").backoff, 0.0f);
    EXPECT_FLOAT_EQ(model.unigrams.at("new").backoff, 0.0f);  // not a number, no warning
    // The later line for a pair replaces the earlier one.
    EXPECT_FLOAT_EQ(model.bigrams.at("new").at("york").logProb, -0.25f * 2.3025851f);
    EXPECT_FLOAT_EQ(model.bigrams.at("new").at("york").backoff, -0.1f * 2.3025851f);
    EXPECT_FLOAT_EQ(model.bigrams.at("the").at("city").backoff, 0.0f);
    // Only first words that have a bigram get an inner table, here "new" and "the". The duplicate
    // pair leaves "new" with one entry, and the 3-gram adds nothing.
    EXPECT_EQ(model.bigrams.size(), 2u);
    EXPECT_EQ(model.bigrams.at("new").size(), 1u);
    // Scores in natural log: a known pair, a backoff, and an unknown first word.
    EXPECT_FLOAT_EQ(model.score("city", "the"), -0.3f * 2.3025851f);
    EXPECT_FLOAT_EQ(model.score("city", "new"), -3.0f * 2.3025851f);
    EXPECT_FLOAT_EQ(model.score("york", "hello"), -2.5f * 2.3025851f);
    EXPECT_FLOAT_EQ(model.score("york", "the"), (-0.5f - 2.5f) * 2.3025851f);
    EXPECT_EQ(log_, "");
}

// The header declares four 1-grams, but five are given and all five load, so the counts are not
// checked against the entries.
INSTANTIATE_TEST_SUITE_P(
    Forms, ARPAEntryFormTest,
    ::testing::Values(
        ARPAFormCase{"wordsInTabFields",
                     "\\data\\\nngram 1=4\nngram 2=2\nngram 3=1\n\n\\1-grams:\n-1.0\tthe\t-0.5\n-1.5\thello\n"
                     "-2\tnew\tjunk\n-2.5\tyork\n-3\tcity\n\\2-grams:\n-0.5\tnew\tyork\n-0.25\tnew\tyork\t-0.1\n"
                     "-0.3\tthe\tcity\n\\3-grams:\n-0.1\tthe\tnew\tyork\n\\end\\\n"},
        ARPAFormCase{"wordsSeparatedBySpaces",
                     "\\data\\\nngram 1=4\nngram 2=2\nngram 3=1\n\n\\1-grams:\n-1.0\tthe\t-0.5\n-1.5\thello\n"
                     "-2\tnew\tjunk\n-2.5\tyork\n-3\tcity\n\\2-grams:\n-0.5\tnew york\n-0.25\tnew york\t-0.1\n"
                     "-0.3\tthe city\n\\3-grams:\n-0.1\tthe new york\n\\end\\\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ARPALanguageModelTest, linesAreTrimmedAndTheEndMarkerStopsReading) {
    const ARPALanguageModel model =
        load("\\data\\\r\n  \\1-grams:  \r\n-1\tcrlf\r\n\t-1\tindented\n\\end\\\n-1\tafter\n");
    EXPECT_TRUE(model.unigrams.contains("crlf"));
    EXPECT_TRUE(model.unigrams.contains("indented"));
    EXPECT_FALSE(model.unigrams.contains("after"));
    // No end marker and no final line feed: the last line still counts.
    EXPECT_TRUE(load("\\1-grams:\n-1\tlast").unigrams.contains("last"));
    EXPECT_EQ(log_, "");
}

// From the expected log: a unigram whose word follows a space instead of a tab, a non-numeric
// probability, and a bigram field holding three words each draw a warning, with tabs shown as
// \x09. A bigram may have its two words in separate fields, as "a" and "b" do.
TEST_F(ARPALanguageModelTest, malformedLinesWarnAndAreSkipped) {
    const ARPALanguageModel model =
        load("\\1-grams:\n-1.0 spaced\n-1\tok\nx\tbad\n\\2-grams:\n-1\tonly\n-1\ta\tb\n-1\tone two three\n");
    EXPECT_THAT(log_, HasSubstr("[WARN] [Sonalith.ARPALanguageModel] Skipping malformed ARPA line: -1.0 spaced\n"));
    EXPECT_THAT(log_, HasSubstr("] Skipping malformed ARPA line: x\\x09bad\n"));
    EXPECT_THAT(log_, HasSubstr("] Skipping malformed ARPA line: -1\\x09one two three\n"));
    EXPECT_THAT(log_, Not(HasSubstr("only")));  // too few fields: dropped silently
    EXPECT_EQ(model.unigrams.size(), 1u);
    EXPECT_TRUE(model.bigrams.at("a").contains("b"));
    EXPECT_FALSE(model.bigrams.contains("only"));
    EXPECT_FALSE(model.bigrams.contains("one"));
}

// A line with invalid UTF-8 is skipped with a warning that shows the bytes as uppercase \xHH. A
// multi-byte sequence cut off at the end of a line counts as invalid too.
TEST_F(ARPALanguageModelTest, anInvalidUtf8LineIsSkippedAndLaterEntriesLoad) {
    const ARPALanguageModel model = load("\\1-grams:\n-1\tbefore\n-1\tbro\xffken\n-1\tafter\n\\2-grams:\n-1\tx\xc3\n");
    EXPECT_TRUE(model.unigrams.contains("before"));
    EXPECT_TRUE(model.unigrams.contains("after"));
    EXPECT_EQ(model.unigrams.size(), 2u);
    EXPECT_TRUE(model.bigrams.empty());
    EXPECT_THAT(log_, HasSubstr("Skipping malformed ARPA line: -1\\x09bro\\xFFken\n"));
    EXPECT_THAT(log_, HasSubstr("Skipping malformed ARPA line: -1\\x09x\\xC3\n"));
}

// A value that reads as a number but that no model can mean would steer the beam without a word
// if kept and change the model without one if skipped: the whole file is refused, naming the line
// as the warnings show it.
struct ARPABadValueCase {
    // Used by PrintTo and by the generated test names.
    const char* name;
    std::string entries;  // after a good 1-gram on line 2
    std::string refusal;  // what follows "line N: "
};

// Gives gtest a readable name for a parameter instead of a byte dump of the struct.
void PrintTo(const ARPABadValueCase& bad, std::ostream* os) { *os << bad.name; }

class ARPABadValueTest : public ARPALanguageModelTest, public ::testing::WithParamInterface<ARPABadValueCase> {};

TEST_P(ARPABadValueTest, refusesTheFileNamingTheLine) {
    const fs::path path = directory_.path() / "model.arpa";
    // A good 1-gram before the bad entries and another after them show that one bad value refuses
    // the whole file, not just its line. Line numbers start at 1 with the section header.
    testsupport::writeFile(path, "\\1-grams:\n-1\tthe\t-0.5\n" + GetParam().entries + "\n-1\tafter\n");
    EXPECT_THAT([&] { (void)ARPALanguageModel::load(path); },
                ThrowsMessage<ARPAError>(StrEq("Cannot read ARPA file: " + path.string() + ": " + GetParam().refusal)));
}

// 1e39 overflows a float. -3e38 fits a float as log10 but not after scaling: -3e38 × 2.3025851 ≈
// -6.9e38, past the float limit of about -3.4e38. Both are refused. A backoff needs only to be
// finite, not at most 0. In the last case the trailing \r is trimmed from the quoted line, while
// the other control bytes are escaped.
INSTANTIATE_TEST_SUITE_P(
    Values, ARPABadValueTest,
    ::testing::Values(
        ARPABadValueCase{"infinity", "inf\tword", "line 3: a probability must be a finite log10 value at most 0: inf\\x09word"},
        ARPABadValueCase{"minusInfinity", "-inf\tword",
                         "line 3: a probability must be a finite log10 value at most 0: -inf\\x09word"},
        ARPABadValueCase{"notANumber", "nan\tword", "line 3: a probability must be a finite log10 value at most 0: nan\\x09word"},
        ARPABadValueCase{"pastTheFloatRange", "1e39\tword",
                         "line 3: a probability must be a finite log10 value at most 0: 1e39\\x09word"},
        ARPABadValueCase{"pastTheFloatRangeInNaturalLog", "-3e38\tword",
                         "line 3: a probability must be a finite log10 value at most 0: -3e38\\x09word"},
        ARPABadValueCase{"positive", "0.5\tword", "line 3: a probability must be a finite log10 value at most 0: 0.5\\x09word"},
        ARPABadValueCase{"infiniteBackoff", "-1\tword\tinf", "line 3: a backoff must be a finite log10 value: -1\\x09word\\x09inf"},
        ARPABadValueCase{"backoffNotANumber", "-1\tword\t-nan",
                         "line 3: a backoff must be a finite log10 value: -1\\x09word\\x09-nan"},
        ARPABadValueCase{"bigramInfinity", "\\2-grams:\n-1\tthe\tword\n-INF\tthe\tend",
                         "line 5: a probability must be a finite log10 value at most 0: -INF\\x09the\\x09end"},
        ARPABadValueCase{"spacedBigramPositive", "\\2-grams:\n1\tthe end",
                         "line 4: a probability must be a finite log10 value at most 0: 1\\x09the end"},
        ARPABadValueCase{"bigramBackoffPastTheFloatRange", "\\2-grams:\n-1\tthe end\t1e39",
                         "line 4: a backoff must be a finite log10 value: -1\\x09the end\\x091e39"},
        ARPABadValueCase{"controlCharactersEscaped", "nan\t\x1b[2Jword\r",
                         "line 3: a probability must be a finite log10 value at most 0: nan\\x09\\x1B[2Jword"}),
    [](const auto& info) { return std::string(info.param.name); });

// The edges of the rule: certainty, a negative zero, the toolkits' -99 for "<s>", and a backoff
// above 0, which toolkits do write.
TEST_F(ARPALanguageModelTest, valuesAtTheEdgesOfTheRuleLoad) {
    // 0 and -0 satisfy "at most 0". -99 and a backoff of -1e30 stay finite after scaling (-1e30
    // becomes about -2.3e30). Backoffs of 0.3 and 12, above zero, load without a warning.
    const ARPALanguageModel model = load("\\1-grams:\n0\tsure\t0.3\n-0\tzero\n-99\t<s>\t-1e30\n\\2-grams:\n0\tsure zero\t12\n");
    EXPECT_FLOAT_EQ(model.unigrams.at("sure").logProb, 0.0f);
    EXPECT_FLOAT_EQ(model.unigrams.at("sure").backoff, 0.3f * 2.3025851f);
    EXPECT_FLOAT_EQ(model.unigrams.at("<s>").logProb, -99.0f * 2.3025851f);
    EXPECT_TRUE(model.unigrams.contains("zero"));
    EXPECT_FLOAT_EQ(model.bigrams.at("sure").at("zero").backoff, 12.0f * 2.3025851f);
    EXPECT_EQ(log_, "");
}

// A garbled file must not flood the log or reach the terminal raw: ten lines are shown, escaped
// and cut short, one more line counts the rest, and the empty result is named.
TEST_F(ARPALanguageModelTest, aGarbledFileDrawsAFewEscapedWarningsAndSaysItYieldedNothing) {
    // One line of control bytes, 1000 garbage lines and one 5000-byte line make 1002 malformed
    // lines. Ten are shown, the control line and garbage 0 to 8, and the other 992 are only
    // counted in the summary.
    std::string text = "\\1-grams:\n\x1b[2J\x1b]0;owned\x07\n";
    for (int line = 0; line < 1000; ++line) text += "garbage " + std::to_string(line) + "\n";
    text += std::string(5000, 'z') + "\n";
    const ARPALanguageModel model = load(text);
    EXPECT_TRUE(model.unigrams.empty());
    EXPECT_TRUE(model.bigrams.empty());
    EXPECT_THAT(log_, HasSubstr("] Skipping malformed ARPA line: \\x1B[2J\\x1B]0;owned\\x07\n"));
    EXPECT_THAT(log_, HasSubstr("] Skipping malformed ARPA line: garbage 8\n"));
    EXPECT_THAT(log_, Not(HasSubstr("garbage 9\n")));
    EXPECT_THAT(log_, HasSubstr("[WARN] [Sonalith.ARPALanguageModel] ... and 992 more malformed ARPA lines skipped\n"));
    EXPECT_THAT(log_, HasSubstr("[WARN] [Sonalith.ARPALanguageModel] No 1-grams or 2-grams read from ARPA file: " +
                                (directory_.path() / "model.arpa").string() + "\n"));
    // Ten warnings, the "... and 992 more" line and the empty-result line.
    EXPECT_EQ(std::count(log_.begin(), log_.end(), '\n'), 12);
    EXPECT_EQ(log_.find('\x1b'), std::string::npos);

    // A 301-byte malformed line: the warning shows its first 200 bytes followed by an ellipsis.
    const std::string longLine = "x" + std::string(300, 'y');
    load("\\1-grams:\n" + longLine + "\n");
    EXPECT_THAT(log_, HasSubstr("] Skipping malformed ARPA line: " + longLine.substr(0, 200) + "\u2026\n"));
}

TEST_F(ARPALanguageModelTest, aFileWithoutNgramsLoadsEmptyAndSaysSo) {
    // A valid header with no entries produces exactly one line of output, the empty-result
    // warning.
    const ARPALanguageModel model = load("\\data\\\nngram 1=0\n\\end\\\n");
    EXPECT_TRUE(model.unigrams.empty());
    EXPECT_THAT(log_, ::testing::EndsWith("] No 1-grams or 2-grams read from ARPA file: " +
                                        (directory_.path() / "model.arpa").string() + "\n"));
    EXPECT_EQ(std::count(log_.begin(), log_.end(), '\n'), 1);
}

// A 200000-byte word is longer than one read chunk but under maxLineBytes, so it is kept whole and
// the next line still parses on its own.
TEST_F(ARPALanguageModelTest, linesLongerThanOneReadChunk) {
    const std::string word(200000, 'w');
    const ARPALanguageModel model = load("\\1-grams:\n-1\t" + word + "\n-2\tshort\n");
    EXPECT_TRUE(model.unigrams.contains(word));
    EXPECT_TRUE(model.unigrams.contains("short"));
}

TEST_F(ARPALanguageModelTest, scoring) {
    // A default-constructed model has no entries, and any word scores -23.026 with or without a
    // previous word.
    const ARPALanguageModel empty;
    EXPECT_FLOAT_EQ(empty.score("any", std::nullopt), -23.026f);
    EXPECT_FLOAT_EQ(empty.score("any", "prev"), -23.026f);
    const ARPALanguageModel model = load("\\1-grams:\n-1\tnew\t-0.5\n-2\tyork\n-3\tcity\n\\2-grams:\n-0.1\tnew\tyork\n");
    // The scoring rule as traced here: a known bigram returns its own value. Otherwise the
    // previous word's backoff is added to the word's unigram, with the backoff taken as 0 when the
    // previous word is unknown or absent. A word with no unigram contributes -23.026 in its place.
    EXPECT_FLOAT_EQ(model.score("york", "new"), -0.1f * 2.3025851f);  // the bigram alone, no backoff
    EXPECT_FLOAT_EQ(model.score("city", "new"), (-0.5f - 3.0f) * 2.3025851f);
    EXPECT_FLOAT_EQ(model.score("city", "unknown"), -3.0f * 2.3025851f);
    EXPECT_FLOAT_EQ(model.score("city", std::nullopt), -3.0f * 2.3025851f);
    EXPECT_FLOAT_EQ(model.score("unseen", "new"), -0.5f * 2.3025851f - 23.026f);
    EXPECT_FLOAT_EQ(model.score("York", "new"), -0.5f * 2.3025851f - 23.026f);  // words compare as written
}

// What a path given as a language model may name instead of one, and the refusal: each is run in
// a child, so a reader that waits on the FIFO or reads /dev/zero without end fails the test
// instead of hanging the suite.
struct ARPARefusalCase {
    const char* name;
    // Prepares whatever should sit at the path before the load; the missing case leaves nothing
    // there.
    std::function<void(const fs::path& file)> make;
    std::string problem;  // what follows the path
    bool isAtOpen = true;  // else found midway, by the shared reader
};

// Needed because the std::function member has no printer; only the case name is printed.
void PrintTo(const ARPARefusalCase& refused, std::ostream* os) { *os << refused.name; }

class ARPARefusalTest : public ::testing::TestWithParam<ARPARefusalCase> {
protected:
    testsupport::TemporaryDirectory directory_;
};

TEST_P(ARPARefusalTest, refusesWithTheReasonWithoutWaitingOrReadingWithoutEnd) {
    const fs::path file = directory_.path() / "model.arpa";
    GetParam().make(file);
    // Refusals at open carry the "Cannot open ARPA file" prefix. Those found while reading come
    // from the shared reader in its own form, with the path in quotes.
    const std::string expected = GetParam().isAtOpen ? "Cannot open ARPA file: " + file.string() + ": " + GetParam().problem
                                                     : "cannot read \"" + file.string() + "\": " + GetParam().problem;
    EXPECT_EQ(testsupport::outcomeInChild([&] { (void)ARPALanguageModel::load(file); }), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, ARPARefusalTest,
    ::testing::Values(
        ARPARefusalCase{"missing", [](const fs::path&) {}, "No such file or directory"},
        ARPARefusalCase{"folder", [](const fs::path& file) { fs::create_directory(file); }, "Is a directory"},
        ARPARefusalCase{"linkLoop", [](const fs::path& file) { testsupport::makeLinkLoop(file); },
                        "Too many levels of symbolic links"},
        ARPARefusalCase{"linkToDevZero", [](const fs::path& file) { fs::create_symlink("/dev/zero", file); },
                        "a character device, not a regular file"},
        ARPARefusalCase{"fifoWithoutWriter", [](const fs::path& file) { testsupport::makeFifo(file); },
                        "a FIFO, not a regular file"},
        ARPARefusalCase{"sparseFilePastTheBound",
                        [](const fs::path& file) { testsupport::writeSparseFile(file, ARPALanguageModel::maxFileBytes + 1); },
                        "larger than the limit of 2147483648 bytes"},
        ARPARefusalCase{"sparseFileWithoutALineFeed",
                        [](const fs::path& file) { testsupport::writeSparseFile(file, ARPALanguageModel::maxFileBytes); },
                        "line 1 is longer than the limit of 1048576 bytes", false},
        ARPARefusalCase{"aLinePastTheBoundAfterGoodLines",
                        [](const fs::path& file) {
                            testsupport::writeFile(file, "\\1-grams:\n-1\tthe\n-1\t" +
                                                             std::string(ARPALanguageModel::maxLineBytes, 'w') + "\n");
                        },
                        "line 3 is longer than the limit of 1048576 bytes", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ARPALanguageModelTest, aLineAtTheBoundIsRead) {
    // maxLineBytes - 3 of "w" plus the three bytes of "-1\t" makes a line of exactly maxLineBytes,
    // which must still be read.
    const std::string word(ARPALanguageModel::maxLineBytes - 3, 'w');
    EXPECT_TRUE(load("\\1-grams:\n-1\t" + word + "\n").unigrams.contains(word));
}

}  // namespace
}  // namespace sonalith
