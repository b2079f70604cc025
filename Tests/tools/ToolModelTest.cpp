// The model tools as their help and the README show them: modelrun on a bundle, ctcspot and
// parakeetset writing their sets with --write-set and the command they print to try them.
#include "ToolRunner.hpp"

#include "Support/ModelBundleBuilder.hpp"
#include "Support/TestFiles.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <sstream>

extern char** environ;

// A namespace of its own: the tool tests build as one unit, where each file's helpers and case
// structs would otherwise meet.
namespace sonalith::tooltest::modeltools {
namespace {

namespace fs = std::filesystem;
using testsupport::ModelBundleBuilder;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Splits text at each newline with getline, so a final newline adds no empty last line: "a\nb\n"
// gives {"a", "b"}, a blank line in the middle stays as "", and empty text gives no lines.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return lines;
}

// Splits at runs of whitespace and honours no quoting: "ctcspot rescore --models m" gives four
// words, and an argument holding a space would come apart.
std::vector<std::string> wordsOf(const std::string& text) {
    std::vector<std::string> words;
    std::istringstream stream(text);
    for (std::string word; stream >> word;) words.push_back(word);
    return words;
}

// Each test gets a fresh temporary directory, and every tool runs with it as its folder, so
// relative paths such as "m/vocabulary.txt" in arguments and in printed lines resolve inside it.
class ToolModelTest : public ::testing::Test {
protected:
    // Runs a tool in home; the returned ToolRun carries the tool's standard output, standard error
    // and exit status.
    ToolRun run(const std::string& tool, const std::vector<std::string>& arguments) {
        return runTool(tool, arguments, home.path());
    }

    // The README pair: what `--write-set` printed names files that exist, and ends with one
    // "try: <tool> <words>" line; returns that command's run.
    ToolRun runTheTryLine(const ToolRun& written) {
        EXPECT_EQ(written.exitStatus, 0) << written.errors;
        const std::vector<std::string> lines = linesOf(written.output);
        // With fewer than two lines there cannot be both a wrote line and a try line, so a default
        // ToolRun is returned rather than reading lines.back() of an empty list.
        EXPECT_GE(lines.size(), 2u) << written.output;
        if (lines.size() < 2) return {};
        // Every line but the last must be "wrote <path>" with the path relative to home; substr(6)
        // drops the six characters of "wrote ", so "wrote m/demo.wav" checks that home/m/demo.wav
        // exists.
        for (size_t i = 0; i + 1 < lines.size(); ++i) {
            EXPECT_THAT(lines[i], StartsWith("wrote ")) << written.output;
            if (lines[i].starts_with("wrote ")) {
                EXPECT_TRUE(fs::exists(home.path() / lines[i].substr(6))) << lines[i];
            }
        }
        EXPECT_THAT(lines.back(), StartsWith("try: ")) << written.output;
        // Everything after the first space is the command: "try: ctcspot rescore --models m ..."
        // gives the words {ctcspot, rescore, --models, m, ...}.
        std::vector<std::string> command = wordsOf(lines.back().substr(lines.back().find(' ') + 1));
        // A try line with nothing after "try: " yields no words, so nothing is run and a default
        // ToolRun comes back.
        if (command.empty()) return {};
        // The first word names the tool and the rest become its arguments, run in the same home so
        // the set just written is found.
        const std::string tool = command.front();
        command.erase(command.begin());
        return run(tool, command);
    }

    // Holds every file a test writes; each test starts with its own.
    testsupport::TemporaryDirectory home;
};

// ---- modelrun ----

// "prefill" adds x into a state that "generate" reads back; "generate" is the default.
fs::path writeTwoFunctionBundle(const fs::path& path) {
    // Both functions declare the same state "acc" in fp16 [1, 2]. prefill reads it, casts its fp32
    // input to fp16, adds the two and writes the sum back, and its output is its input x. generate
    // reads the state, casts it to fp32 and adds y.
    ModelBundleBuilder builder;
    builder.function("prefill")
        .input("x", "fp32", {1, 2})
        .state("acc", "fp16", {1, 2})
        .op("read_state", {{"input", "acc"}}, {{"old", "fp16", {1, 2}}})
        .op("cast", {{"x", "x"}, {"dtype", builder.string("fp16")}}, {{"xh", "fp16", {1, 2}}})
        .op("add", {{"x", "old"}, {"y", "xh"}}, {{"sum", "fp16", {1, 2}}})
        .op("write_state", {{"data", "sum"}, {"input", "acc"}}, {})
        .output("x")
        .function("generate")
        .input("y", "fp32", {1, 2})
        .state("acc", "fp16", {1, 2})
        .op("read_state", {{"input", "acc"}}, {{"now", "fp16", {1, 2}}})
        .op("cast", {{"x", "now"}, {"dtype", builder.string("fp32")}}, {{"nowf", "fp32", {1, 2}}})
        .op("add", {{"x", "nowf"}, {"y", "y"}}, {{"out", "fp32", {1, 2}}})
        .output("out")
        .defaultFunction("generate");
    // The describe test expects the functions in the order they are added here, with "(default)"
    // only on generate.
    return builder.write(path);
}

// y = relu(x) over [1, 4].
fs::path writeReluBundle(const fs::path& path) {
    ModelBundleBuilder builder;
    // A single fp32 relu, so a run prints the single output summary line "y Float32 [1, 4]".
    builder.input("x", "fp32", {1, 4}).op("relu", {{"x", "x"}}, {{"y", "fp32", {1, 4}}}).output("y");
    return builder.write(path);
}

// One function whose inputs accept other shapes than their default.
fs::path writeFlexibleBundle(const fs::path& path) {
    ModelBundleBuilder builder;
    // audio has a -1 dimension and a range from [1, 1] to [1, -1]; describe shows its default as
    // [1, 1] and the range as "[1, >=1]", so the -1 upper bound reads as unbounded. frames lists
    // two exact shapes, and its first, [1, 4], is shown as the default. audio feeds no op.
    builder.input("audio", "fp32", {1, -1})
        .inputRange("audio", {{1, 1}, {1, -1}})
        .input("frames", "fp16", {1, 4})
        .inputEnumerated("frames", {{1, 4}, {1, 8}})
        .op("relu", {{"x", "frames"}}, {{"level", "fp16", {1, 4}}})
        .output("level");
    return builder.write(path);
}

// Types print as Float32 and Float16, shapes as "[1, 2]", and each function's lines are input,
// then state, then output.
TEST_F(ToolModelTest, modelrunDescribesEveryFunctionOfABundleWithoutRunningIt) {
    REQUIRE_TOOLS("modelrun");
    writeTwoFunctionBundle(home.path() / "pair.mlmodelc");
    const ToolRun described = run("modelrun", {"--describe", "pair.mlmodelc"});
    ASSERT_EQ(described.exitStatus, 0) << described.errors;
    EXPECT_EQ(described.output,
              "function prefill\n"
              "input x Float32 [1, 2]\n"
              "state acc Float16 [1, 2]\n"
              "output x Float32 [1, 2]\n"
              "function generate (default)\n"
              "input y Float32 [1, 2]\n"
              "state acc Float16 [1, 2]\n"
              "output out Float32 [1, 2]\n");
    EXPECT_THAT(described.errors, IsEmpty());

    // With --function only that function is described, and its "function" header line is left out.
    const ToolRun one = run("modelrun", {"--describe", "--function", "prefill", "pair.mlmodelc"});
    ASSERT_EQ(one.exitStatus, 0) << one.errors;
    EXPECT_EQ(one.output, "input x Float32 [1, 2]\nstate acc Float16 [1, 2]\noutput x Float32 [1, 2]\n");
}

TEST_F(ToolModelTest, modelrunDescribesTheShapesAFlexibleInputAccepts) {
    REQUIRE_TOOLS("modelrun");
    writeFlexibleBundle(home.path() / "flexible.mlmodelc");
    const ToolRun described = run("modelrun", {"--describe", "flexible.mlmodelc"});
    ASSERT_EQ(described.exitStatus, 0) << described.errors;
    // Each flexible input is shown with its default shape, then "accepts" and either the range or
    // the comma-separated list of shapes.
    EXPECT_EQ(described.output,
              "input audio Float32 [1, 1] accepts [1, >=1]\n"
              "input frames Float16 [1, 4] accepts [1, 4], [1, 8]\n"
              "output level Float16 [1, 4]\n");
}

// The median time is a diagnostic: standard output holds only the outputs a script reads.
TEST_F(ToolModelTest, modelrunPrintsTheMedianTimeOnStandardError) {
    REQUIRE_TOOLS("modelrun");
    writeReluBundle(home.path() / "relu.mlmodelc");
    // The measured time varies, so only the fixed start and end of the standard-error line are
    // checked, with the run count taken from --repeat.
    const ToolRun timed = run("modelrun", {"--repeat", "3", "relu.mlmodelc"});
    ASSERT_EQ(timed.exitStatus, 0) << timed.errors;
    EXPECT_EQ(timed.output, "y Float32 [1, 4]\n");
    EXPECT_THAT(timed.errors, StartsWith("median prediction time: "));
    EXPECT_THAT(timed.errors, EndsWith(" ms over 3 runs\n"));
}

// A set's folder holds bundles but is none: the refusal names them, where the runtime alone
// would call the folder a bundle without model.mil.
TEST_F(ToolModelTest, modelrunNamesTheBundlesOfAFolderGivenForOne) {
    REQUIRE_TOOLS("modelrun");
    // b is written before a, yet the expected message lists a first, so the bundles are named in
    // sorted order rather than in the order they were written.
    writeReluBundle(home.path() / "set" / "b.mlmodelc");
    writeReluBundle(home.path() / "set" / "a.mlmodelc");
    // The empty string stands for no option: *describe is false for it, so the first pass runs the
    // bundle and the second describes it, and both must give the same refusal and exit 1.
    for (const char* describe : {"", "--describe"}) {
        std::vector<std::string> arguments{"set"};
        if (*describe) arguments.insert(arguments.begin(), describe);
        const ToolRun ran = run("modelrun", arguments);
        EXPECT_EQ(ran.exitStatus, 1);
        EXPECT_EQ(ran.errors, "modelrun: set is a folder of bundles, not a bundle: give one of set/a.mlmodelc, set/b.mlmodelc\n");
        EXPECT_THAT(ran.output, IsEmpty());
    }
}

// ---- ctcspot ----

TEST_F(ToolModelTest, ctcspotWritesItsSetAndTheRescoringItPrintsToTryCorrectsTheDemo) {
    REQUIRE_TOOLS("ctcspot");
    // The set holds two bundles, two JSON files, a recording, a vocabulary and a timings file, all
    // under m, followed by the command that rescores the recording with them.
    const ToolRun written = run("ctcspot", {"--write-set", "m"});
    EXPECT_EQ(written.output,
              "wrote m/MelSpectrogram.mlmodelc\nwrote m/AudioEncoder.mlmodelc\nwrote m/vocab.json\nwrote m/tokenizer.json\n"
              "wrote m/demo.wav\nwrote m/vocabulary.txt\nwrote m/timings.txt\n"
              "try: ctcspot rescore --models m m/vocabulary.txt m/demo.wav m/timings.txt\n");
    const ToolRun rescored = runTheTryLine(written);
    ASSERT_EQ(rescored.exitStatus, 0) << rescored.errors;
    // The recording is first heard as three words and then rescored into the one vocabulary term;
    // the score between the two checks varies and is not compared.
    EXPECT_THAT(rescored.output, StartsWith("heard cube er netes\nchange cube er netes -> Kubernetes (CTC-vs-CTC (multi-word): "));
    EXPECT_THAT(rescored.output, EndsWith("\ntext Kubernetes\n"));

    // spot needs no timings file; with --greedy its output ends with the greedy transcript in
    // lower case.
    const ToolRun spotted = run("ctcspot", {"spot", "--greedy", "--models", "m", "m/vocabulary.txt", "m/demo.wav"});
    ASSERT_EQ(spotted.exitStatus, 0) << spotted.errors;
    EXPECT_THAT(spotted.output, HasSubstr("\nKubernetes\tscore "));
    EXPECT_THAT(spotted.output, EndsWith("\ngreedy: kubernetes\n"));
}

TEST_F(ToolModelTest, ctcspotWritesEveryLayoutItOffers) {
    REQUIRE_TOOLS("ctcspot");
    // A set written in another layout must still rescore the demo to the same term; runTheTryLine
    // also checks that every file it names exists.
    const ToolRun written = run("ctcspot", {"--write-set", "m", "--layout", "transposedFloat16Logits"});
    const ToolRun rescored = runTheTryLine(written);
    ASSERT_EQ(rescored.exitStatus, 0) << rescored.errors;
    EXPECT_THAT(rescored.output, EndsWith("\ntext Kubernetes\n"));
}

// name labels the test instance; text is written unchanged as the vocabulary file.
struct VocabularyCase {
    const char* name;
    std::string text;
};

// Makes gtest print a failing case by its name rather than by the bytes of the struct.
void PrintTo(const VocabularyCase& c, std::ostream* out) { *out << c.name; }

class CtcspotVocabularyTest : public ToolModelTest, public ::testing::WithParamInterface<VocabularyCase> {};

// Each form the help describes is read as a vocabulary holding the term.
TEST_P(CtcspotVocabularyTest, spotsTheTermOfEachFormTheHelpDescribes) {
    REQUIRE_TOOLS("ctcspot");
    // The written set supplies the models and the recording; only the vocabulary file differs
    // between cases.
    ASSERT_EQ(run("ctcspot", {"--write-set", "m"}).exitStatus, 0);
    testsupport::writeFile(home.path() / "terms", GetParam().text);
    const ToolRun spotted = run("ctcspot", {"spot", "--models", "m", "terms", "m/demo.wav"});
    ASSERT_EQ(spotted.exitStatus, 0) << spotted.errors;
    EXPECT_THAT(spotted.output, HasSubstr("\nKubernetes\tscore "));
    EXPECT_EQ(linesOf(spotted.output).size(), 2u) << spotted.output;  // the frame count and the one term
}

// Each case's name becomes its test name through the lambda, so names must stay unique and fit
// gtest's naming rules. The cases cover plain lines, comments and blank lines, colon aliases, JSON
// with weight, aliases and minTermLength, and JSON after leading blank lines.
INSTANTIATE_TEST_SUITE_P(
    Forms, CtcspotVocabularyTest,
    ::testing::Values(VocabularyCase{"oneTermPerLine", "Kubernetes\n"},
                      VocabularyCase{"commentsAndBlankLines", "# products\n\n   # indented comment\nKubernetes\n\n"},
                      VocabularyCase{"aliasesAfterAColon", "Kubernetes: cube er netes, k8s\n"},
                      VocabularyCase{"json", "{\"terms\": [{\"text\": \"Kubernetes\", \"weight\": 10, \"aliases\": [\"k8s\"]}], "
                                             "\"minTermLength\": 3}"},
                      VocabularyCase{"jsonAfterBlankLines", "\n  {\"terms\": [{\"text\": \"Kubernetes\"}]}"}),
    [](const auto& info) { return std::string(info.param.name); });

// A missing ARPA file ends the beam search with exit 1 and the system's error text after the path.
TEST_F(ToolModelTest, ctcspotOpensTheLanguageModelOfABeamSearch) {
    REQUIRE_TOOLS("ctcspot");
    ASSERT_EQ(run("ctcspot", {"--write-set", "c"}).exitStatus, 0);
    const ToolRun spotted =
        run("ctcspot", {"spot", "--beam", "4", "--lm", "nosuch.arpa", "--models", "c", "c/vocabulary.txt", "c/demo.wav"});
    EXPECT_EQ(spotted.exitStatus, 1);
    EXPECT_EQ(spotted.errors, "ctcspot: Cannot open ARPA file: nosuch.arpa: No such file or directory\n");
}

// A language model holding a value no model can mean would change the beam's words with exit 0.
TEST_F(ToolModelTest, ctcspotRefusesALanguageModelWithAnImpossibleValue) {
    REQUIRE_TOOLS("ctcspot");
    ASSERT_EQ(run("ctcspot", {"--write-set", "c"}).exitStatus, 0);
    testsupport::writeFile(home.path() / "lm.arpa", "\\1-grams:\n-1\tthe\ninf\tfox\n");
    const ToolRun spotted =
        run("ctcspot", {"spot", "--beam", "4", "--lm", "lm.arpa", "--models", "c", "c/vocabulary.txt", "c/demo.wav"});
    EXPECT_EQ(spotted.exitStatus, 1);
    EXPECT_EQ(spotted.output, "");
    // The tab in the offending line is shown as \x09, and nothing is printed on standard output
    // before the refusal.
    EXPECT_EQ(spotted.errors,
              "ctcspot: Cannot read ARPA file: lm.arpa: line 3: a probability must be a finite log10 value at most 0: "
              "inf\\x09fox\n");
}

struct LanguageModelCase {
    const char* name;
    // An empty file is the one case where --lm names something that already exists in the set
    // rather than a file the test writes.
    std::string file;  // written as lm.arpa, or "" for the demo recording
};

void PrintTo(const LanguageModelCase& c, std::ostream* out) { *out << c.name; }

class CtcspotLanguageModelTest : public ToolModelTest, public ::testing::WithParamInterface<LanguageModelCase> {};

// A file named by --lm that yields no n-gram would leave the beam search without the language
// model asked for: the run fails before printing anything.
TEST_P(CtcspotLanguageModelTest, withoutAnyNgramIsRefused) {
    REQUIRE_TOOLS("ctcspot");
    ASSERT_EQ(run("ctcspot", {"--write-set", "c"}).exitStatus, 0);
    // With no file text, --lm names c/demo.wav, a file that exists but is a recording; otherwise
    // the text is written as lm.arpa in home.
    const std::string model = GetParam().file.empty() ? "c/demo.wav" : "lm.arpa";
    if (!GetParam().file.empty()) testsupport::writeFile(home.path() / model, GetParam().file);
    const ToolRun spotted =
        run("ctcspot", {"spot", "--beam", "4", "--lm", model, "--models", "c", "c/vocabulary.txt", "c/demo.wav"});
    EXPECT_EQ(spotted.exitStatus, 1);
    EXPECT_EQ(spotted.output, "");
    // Only the end of standard error is fixed, so messages printed before the final refusal are
    // allowed.
    EXPECT_THAT(spotted.errors,
                EndsWith("\nctcspot: --lm " + model + ": no 1-grams or 2-grams read; not an ARPA language model\n"));
}

// A recording, a header that declares zero 1-grams and no sections, and a 1-grams section whose
// only line does not start with a number each yield no n-gram.
INSTANTIATE_TEST_SUITE_P(Files, CtcspotLanguageModelTest,
                         ::testing::Values(LanguageModelCase{"aRecording", ""},
                                           LanguageModelCase{"noSections", "\\data\\\nngram 1=0\n\\end\\\n"},
                                           LanguageModelCase{"onlyMalformedLines", "\\1-grams:\nnot a number\tword\n"}),
                         [](const auto& info) { return std::string(info.param.name); });

struct MissingSetCase {
    const char* name;
    // Entries are deleted with remove_all because the .mlmodelc entries are folders.
    std::vector<std::string> removed;  // from the written set
    std::string models;                // given to --models
    std::string error;
};

void PrintTo(const MissingSetCase& c, std::ostream* out) { *out << c.name; }

class CtcspotMissingSetTest : public ToolModelTest, public ::testing::WithParamInterface<MissingSetCase> {};

// Everything missing is named at once, with the command that writes a set there.
TEST_P(CtcspotMissingSetTest, namesTheFolderAndHowToWriteASet) {
    REQUIRE_TOOLS("ctcspot");
    ASSERT_EQ(run("ctcspot", {"--write-set", "m"}).exitStatus, 0);
    // Only the emptyFolder case names this folder; the other cases leave it unused.
    fs::create_directory(home.path() / "empty");
    for (const std::string& name : GetParam().removed) fs::remove_all(home.path() / "m" / name);
    // spot and rescore must give the identical message for the same missing set; rescore also
    // takes the timings file.
    for (const char* command : {"spot", "rescore"}) {
        std::vector<std::string> arguments{command, "--models", GetParam().models, "m/vocabulary.txt", "m/demo.wav"};
        if (std::string(command) == "rescore") arguments.push_back("m/timings.txt");
        const ToolRun ran = run("ctcspot", arguments);
        EXPECT_EQ(ran.exitStatus, 1) << command;
        EXPECT_EQ(ran.errors, "ctcspot: " + GetParam().error + "\n") << command;
        EXPECT_THAT(ran.output, IsEmpty()) << command;
    }
}

// A missing folder, an empty one and a file in its place get one message; a partial set lists
// every missing name in one message, comma separated.
INSTANTIATE_TEST_SUITE_P(
    Sets, CtcspotMissingSetTest,
    ::testing::Values(
        MissingSetCase{"emptyFolder", {}, "empty", "no CTC set in empty: write a tiny one with `ctcspot --write-set empty`"},
        MissingSetCase{"noFolder", {}, "nosuch", "no CTC set in nosuch: write a tiny one with `ctcspot --write-set nosuch`"},
        MissingSetCase{"aFileForTheFolder", {}, "m/vocabulary.txt",
                       "no CTC set in m/vocabulary.txt: write a tiny one with `ctcspot --write-set m/vocabulary.txt`"},
        MissingSetCase{"twoFilesMissing",
                       {"AudioEncoder.mlmodelc", "tokenizer.json"},
                       "m",
                       "no complete CTC set (missing AudioEncoder.mlmodelc, tokenizer.json) in m: write a tiny one with "
                       "`ctcspot --write-set m`"}),
    [](const auto& info) { return std::string(info.param.name); });

// Without --models the set is read where the library keeps the CTC set it fetches.
TEST_F(ToolModelTest, ctcspotReadsTheLibrarysFolderWithoutModels) {
    REQUIRE_TOOLS("ctcspot");
    // The library's folder is expected under home, so writing a set there touches nothing outside
    // the test's directory.
    const std::string library = (home.path() / ".local/share/Sonalith/Models/parakeet-ctc-110m-coreml").string();
    // v.txt and a.wav do not exist, yet the expected message names only the missing set.
    const ToolRun missing = run("ctcspot", {"spot", "v.txt", "a.wav"});
    EXPECT_EQ(missing.exitStatus, 1);
    EXPECT_EQ(missing.errors,
              "ctcspot: no CTC set in " + library + ": write a tiny one with `ctcspot --write-set " + library + "`\n");

    // Once a set is written into the library's folder, rescore finds it with no --models at all.
    ASSERT_EQ(run("ctcspot", {"--write-set", library}).exitStatus, 0);
    const ToolRun rescored =
        run("ctcspot", {"rescore", library + "/vocabulary.txt", library + "/demo.wav", library + "/timings.txt"});
    ASSERT_EQ(rescored.exitStatus, 0) << rescored.errors;
    EXPECT_THAT(rescored.output, EndsWith("\ntext Kubernetes\n"));
}

// ---- parakeetset ----

TEST_F(ToolModelTest, parakeetsetWritesTheV3SetAndAClipTheSlidingWindowHears) {
    // streamrun is required too because the try line runs it.
    REQUIRE_TOOLS("parakeetset", "streamrun");
    const ToolRun written = run("parakeetset", {"--write-set", "m"});
    EXPECT_EQ(written.output,
              "wrote m/parakeet-tdt-0.6b-v3\nwrote m/demo.wav\n"
              "try: streamrun --engine sliding-window --models m m/demo.wav\n");
    const ToolRun streamed = runTheTryLine(written);
    ASSERT_EQ(streamed.exitStatus, 0) << streamed.errors;
    EXPECT_THAT(streamed.output, EndsWith("\nfinal the quick brown fox\n"));
}

struct VersionCase {
    const char* name;
    // Added after "--write-set m"; described and firstLine hold what the try line and its
    // description must show.
    std::vector<std::string> options;
    std::string described;  // the bundle the try line describes
    std::string firstLine;  // of the description
};

void PrintTo(const VersionCase& c, std::ostream* out) { *out << c.name; }

class ParakeetsetVersionTest : public ToolModelTest, public ::testing::WithParamInterface<VersionCase> {};

// No tool runs these sets: the line to try describes one of their bundles instead.
TEST_P(ParakeetsetVersionTest, printsABundleOfTheSetToDescribe) {
    REQUIRE_TOOLS("parakeetset", "modelrun");
    std::vector<std::string> arguments{"--write-set", "m"};
    arguments.insert(arguments.end(), GetParam().options.begin(), GetParam().options.end());
    const ToolRun written = run("parakeetset", arguments);
    // The single wrote line names the folder of the described bundle:
    // "m/parakeet-tdt-0.6b-v2/Preprocessor.mlmodelc" gives "m/parakeet-tdt-0.6b-v2".
    const std::string folder = fs::path(GetParam().described).parent_path().string();
    EXPECT_EQ(written.output, "wrote " + folder + "\ntry: modelrun --describe " + GetParam().described + "\n");
    const ToolRun described = runTheTryLine(written);
    ASSERT_EQ(described.exitStatus, 0) << described.errors;
    EXPECT_THAT(described.output, StartsWith(GetParam().firstLine + "\n"));
    // These sets come without a demo recording, since their try line only describes a bundle.
    EXPECT_FALSE(fs::exists(home.path() / "m" / "demo.wav"));
}

// The int4 case keeps the v3 folder but describes its int4 encoder, whose first input differs from
// the preprocessor's.
INSTANTIATE_TEST_SUITE_P(
    Versions, ParakeetsetVersionTest,
    ::testing::Values(VersionCase{"v2", {"--version", "v2"}, "m/parakeet-tdt-0.6b-v2/Preprocessor.mlmodelc",
                                  "input audio_signal Float32 [1, 240000]"},
                      VersionCase{"japanese", {"--version", "tdtJa"}, "m/parakeet-ja/Preprocessor.mlmodelc",
                                  "input audio_signal Float32 [1, 240000]"},
                      VersionCase{"int4Encoder", {"--int4"}, "m/parakeet-tdt-0.6b-v3/EncoderInt4.mlmodelc",
                                  "input mel Float32 [1, 128, 1501]"}),
    [](const auto& info) { return std::string(info.param.name); });

// What a program wrote to standard output and to a terminal as its standard error.
struct TerminalRun {
    std::string output;
    std::string terminal;
    // Stays -1 when the spawn fails or the program ends without a normal exit, such as by a
    // signal.
    int exitStatus = -1;
};

// Runs `program` in `folder` with standard error on a new pseudo-terminal.
TerminalRun runWithTerminal(const std::string& program, const std::vector<std::string>& arguments, const fs::path& folder) {
    // O_CLOEXEC keeps the master out of the child, and O_NOCTTY keeps the terminal from becoming
    // this process's controlling terminal.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) throw std::runtime_error("no pseudo-terminal");
    // The dup2 below gives the child its own descriptor for this terminal without the
    // close-on-exec flag, so only standard error reaches it.
    const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal < 0) throw std::runtime_error("cannot open the pseudo-terminal");
    const fs::path outputFile = folder / "stdout.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child reads nothing, its standard output goes to a file in the folder, and it runs in
    // that folder so relative arguments resolve there; addchdir_np is a platform extension to
    // POSIX.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, terminal, STDERR_FILENO);
    posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    // argv[0] is the program path; the pointers refer into words, which must outlive the spawn
    // call.
    std::vector<std::string> words{program};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawn does not search PATH, so program must be a path, as toolPath gives.
    const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    TerminalRun run;
    if (spawned == 0) {
        // What a progress line writes fits in the terminal's buffer, so the program cannot block
        // before it ends; the terminal is read once our side of it is closed too.
        int status = 0;
        // Waits again when a signal interrupts waitpid, so the status read is the child's real
        // exit.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        // A program killed by a signal reports -1 rather than a made-up code.
        run.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    ::close(terminal);
    char chunk[4096];
    // A read of 0 ends the loop, and so does any error but EINTR, as happens once no process holds
    // the terminal and its buffered text is read.
    for (ssize_t n; (n = ::read(master, chunk, sizeof chunk)) != 0;) {
        if (n > 0) run.terminal.append(chunk, static_cast<size_t>(n));
        if (n < 0 && errno != EINTR) break;  // EIO: nothing more to read
    }
    ::close(master);
    // The check comes after both descriptors are closed, so a failed spawn does not leave them
    // open.
    if (spawned != 0) throw std::runtime_error("cannot start " + program);
    run.output = testsupport::readFile(outputFile);
    // Removing the file leaves the folder with only what the program wrote.
    fs::remove(outputFile);
    return run;
}

// The real-size set takes a while to write: a terminal sees how far it got, and standard output
// holds only the results; the sliding window runs the set on the demo.
TEST_F(ToolModelTest, parakeetsetShowsTheRealSizeSetsProgressOnTheTerminal) {
    REQUIRE_TOOLS("parakeetset", "streamrun");
    // --encoder-blocks is accepted only with --real-size, as the refusal cases show.
    const std::vector<std::string> arguments{"--write-set", "m", "--real-size", "--encoder-blocks", "1"};
    const TerminalRun written = runWithTerminal(toolPath("parakeetset").string(), arguments, home.path());
    ASSERT_EQ(written.exitStatus, 0) << written.terminal;
    EXPECT_EQ(written.output,
              "wrote m/parakeet-tdt-0.6b-v3\nwrote m/demo.wav\n"
              "try: streamrun --engine sliding-window --models m m/demo.wav\n");
    // Each progress line begins with \r so it overwrites the previous one on the terminal, and the
    // last shows 100%.
    EXPECT_THAT(written.terminal, StartsWith("\rwriting m/parakeet-tdt-0.6b-v3 "));
    EXPECT_THAT(written.terminal, EndsWith("\rwriting m/parakeet-tdt-0.6b-v3 100%\r\n"));  // the terminal turns \n into \r\n

    // Only the output and exit status matter to runTheTryLine; the terminal text is not standard
    // error in the ToolRun sense.
    const ToolRun streamed = runTheTryLine({.output = written.output, .exitStatus = written.exitStatus});
    ASSERT_EQ(streamed.exitStatus, 0) << streamed.errors;
    EXPECT_THAT(streamed.output, HasSubstr("\nfinal "));
}

// ---- refusals ----

struct RefusalCase {
    const char* name;
    std::string tool;
    std::vector<std::string> arguments;
    std::string reason;
};

void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }

// Uses its own empty folder rather than a home, so any file a refused run writes shows up in the
// is_empty check.
class ModelToolRefusalTest : public ::testing::TestWithParam<RefusalCase> {
protected:
    testsupport::TemporaryDirectory folder;
};

TEST_P(ModelToolRefusalTest, saysWhatToDoAndWritesNothing) {
    const RefusalCase& c = GetParam();
    REQUIRE_TOOLS(c.tool);
    const ToolRun run = runTool(c.tool, c.arguments, folder.path());
    // Exit 2 marks a refused command line, unlike the exit 1 of a run that fails after starting.
    EXPECT_EQ(run.exitStatus, 2);
    // Every refusal is the tool name, the reason, then a line pointing to the tool's --help.
    EXPECT_EQ(run.errors, c.tool + ": " + c.reason + "\nRun '" + c.tool + " --help' for usage.\n");
    EXPECT_THAT(run.output, IsEmpty());
    EXPECT_TRUE(fs::is_empty(folder.path()));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ModelToolRefusalTest,
    ::testing::Values(
        RefusalCase{"describeWithAnInput", "modelrun", {"--describe", "--input", "x=x.npy", "b.mlmodelc"},
                    "--input does not apply to --describe"},
        RefusalCase{"describeWithRepeat", "modelrun", {"--describe", "--repeat", "2", "b.mlmodelc"},
                    "--repeat does not apply to --describe"},
        RefusalCase{"describeWithOutputFolder", "modelrun", {"--describe", "--output-dir", "o", "b.mlmodelc"},
                    "--output-dir does not apply to --describe"},
        RefusalCase{"modelFolderAsAWord", "ctcspot", {"spot", "--models", "m", "m", "v.txt", "a.wav"},
                    "expects spot <vocabulary-file> <audio-file> (got 4 words)"},
        RefusalCase{"writeSetAsACommand", "ctcspot", {"write-set", "c"},
                    "unknown command \"write-set\" (spot or rescore, or --write-set DIR)"},
        RefusalCase{"noCommand", "ctcspot", {"--models", "m"}, "needs a command, spot or rescore, or --write-set DIR"},
        RefusalCase{"writeSetWithACommand", "ctcspot", {"--write-set", "c", "spot"},
                    "--write-set DIR takes no command or file (got \"spot\")"},
        RefusalCase{"writeSetWithModels", "ctcspot", {"--write-set", "c", "--models", "m"},
                    "--models does not apply to --write-set"},
        RefusalCase{"writeSetWithASpotOption", "ctcspot", {"--write-set", "c", "--min-score", "-3"},
                    "--min-score does not apply to --write-set"},
        RefusalCase{"layoutWithoutWriteSet", "ctcspot", {"spot", "--layout", "float32", "--models", "m", "v.txt", "a.wav"},
                    "--layout needs --write-set"},
        RefusalCase{"unknownLayout", "ctcspot", {"--write-set", "c", "--layout", "nosuch"},
                    "--layout must be one of float32, float16AudioRankOne, fourDimensionalMelWithoutLength, "
                    "threeDimensionalMelWithoutLength, transposedFloat16Logits, plainOutputName (got nosuch)"},
        RefusalCase{"languageModelWithoutBeam", "ctcspot", {"spot", "--lm", "nosuch.arpa", "--models", "c", "v.txt", "a.wav"},
                    "--lm needs --beam"},
        RefusalCase{"rescoreWithASpotOption", "ctcspot", {"rescore", "--greedy", "--models", "c", "v.txt", "a.wav", "t.txt"},
                    "--greedy does not apply to rescore"},
        RefusalCase{"folderAsAWord", "parakeetset", {"m"},
                    "takes no file or folder: give the folder with --write-set DIR (got \"m\")"},
        RefusalCase{"noWriteSet", "parakeetset", {"--version", "v2"}, "needs --write-set DIR, the folder to write the set into"},
        RefusalCase{"blocksWithoutRealSize", "parakeetset", {"--write-set", "m", "--encoder-blocks", "2"},
                    "--encoder-blocks needs --real-size"},
        RefusalCase{"versionOfTheRealSizeSet", "parakeetset", {"--write-set", "m", "--real-size", "--version", "v2"},
                    "--version does not apply to --real-size"},
        RefusalCase{"unknownVersion", "parakeetset", {"--write-set", "m", "--version", "v4"},
                    "--version must be one of tdtCtc110m, tdtJa, v2, v3 (got v4)"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sonalith::tooltest::modeltools
