// The rules every tool shares, checked over all of them as a user meets them: the same option for
// the same idea, a default named for every option that has one, a missing set refused with what
// to do, and the README's commands working as printed. (Each family's own tests run the command
// its --write-set prints and check the result.)
#include "ToolRunner.hpp"

#include "Platform/AudioIO/WavFileWriter.hpp"
#include "Support/TestFiles.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>

namespace sonalith::tooltest {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// What a tool deals with, and so which shared words its help must hold.
struct ToolFacts {
    std::string name;
    bool readsModels = true;     // --models DIR
    bool downloads = false;      // --online
    std::vector<std::string> inputs;  // the words after the options in a run ("{clip}" is a short WAV)
    // Value options with nothing to default to (a file to read or write, a repeatable input).
    std::set<std::string> withoutDefault;
    // A run on its tiny set (after "--models m") that writes its result to the file "{out}";
    // "{text}" stands for the text it takes, if any.
    std::vector<std::string> resultRun;
};

bool takesText(const ToolFacts& tool) {
    return std::find(tool.resultRun.begin(), tool.resultRun.end(), "{text}") != tool.resultRun.end();
}

const std::vector<ToolFacts>& everyTool() {
    static const std::vector<ToolFacts> tools{
        {.name = "streamrun", .downloads = true, .inputs = {"--engine", "parakeet-eou-160ms", "{clip}"}},
        {.name = "offlinerun", .inputs = {"--engine", "paraformer", "{clip}"}},
        {.name = "multilingualrun", .inputs = {"{clip}"}},
        {.name = "ctcspot", .inputs = {"spot", "{vocabulary}", "{clip}"}},
        {.name = "vadrun", .inputs = {"{clip}"}},
        {.name = "diarize", .inputs = {"{clip}"}},
        {.name = "offlinediarize", .downloads = true, .inputs = {"{clip}"},
         .withoutDefault = {"--export", "--speakers", "--min-speakers", "--max-speakers"},
         .resultRun = {"--export", "{out}", "m/demo.wav"}},
        {.name = "sortformer", .inputs = {"{clip}"}},
        {.name = "lseend", .inputs = {"{clip}"}},
        {.name = "kokorosay", .downloads = true, .inputs = {"Hello", "out.wav"}, .resultRun = {"{text}", "{out}"}},
        {.name = "pocketsay", .downloads = true, .inputs = {"Hello there.", "out.wav"},
         .resultRun = {"--seed", "1", "{text}", "{out}"}},
        {.name = "styletts2say", .downloads = true, .inputs = {"Hello", "{clip}", "out.wav"},
         .resultRun = {"{text}", "m/reference.wav", "{out}"}},
        {.name = "supertonicsay", .downloads = true, .inputs = {"Hello", "out.wav"}, .resultRun = {"{text}", "{out}"}},
        {.name = "parakeetset", .readsModels = false},
        {.name = "modelrun", .readsModels = false, .withoutDefault = {"--function", "--input", "--output-dir"}},
    };
    return tools;
}

void PrintTo(const ToolFacts& tool, std::ostream* out) { *out << tool.name; }

// The option rows of a help text: "--name" to the row's whole text, continuation lines joined.
std::map<std::string, std::string> optionRows(const std::string& help) {
    std::map<std::string, std::string> rows;
    std::istringstream lines(help.substr(help.find("\noptions:\n")));
    std::string line;
    std::string current;
    while (std::getline(lines, line)) {
        if (line.starts_with("  --")) {
            current = line.substr(2, line.find(' ', 2) - 2);
            rows[current] = line;
        } else if (!current.empty() && line.starts_with("    ")) {
            rows[current] += " " + line.substr(line.find_first_not_of(' '));
        }
    }
    return rows;
}

// Whether a row's option takes a value: "  --name VALUE  meaning".
bool takesValue(const std::string& row, const std::string& name) {
    const size_t after = row.find(name) + name.size();
    return after < row.size() && row[after] == ' ' && after + 1 < row.size() && row[after + 1] != ' ';
}

class ToolLanguageTest : public ::testing::TestWithParam<ToolFacts> {
protected:
    void SetUp() override {
        REQUIRE_TOOLS(GetParam().name);
    }

    std::string help() { return runTool(GetParam().name, {"--help"}, folder.path()).output; }

    std::vector<std::string> inputs() {
        std::vector<std::string> words;
        for (const std::string& word : GetParam().inputs) {
            if (word == "{vocabulary}") {
                const fs::path vocabulary = folder.path() / "vocabulary.txt";
                std::ofstream(vocabulary) << "Kubernetes\n";
                words.push_back(vocabulary.string());
                continue;
            }
            if (word == "{clip}") {
                const fs::path clip = folder.path() / "clip.wav";
                std::vector<float> tone(16000);
                for (size_t i = 0; i < tone.size(); ++i) tone[i] = 0.3f * std::sin(0.1f * static_cast<float>(i));
                audioio::writeWavFile(clip, 16000, 1, tone);
                words.push_back(clip.string());
            } else {
                words.push_back(word);
            }
        }
        return words;
    }

    testsupport::TemporaryDirectory folder;
};

TEST_P(ToolLanguageTest, spellsEachIdeaTheOneWay) {
    const ToolFacts& tool = GetParam();
    const std::map<std::string, std::string> rows = optionRows(help());
    EXPECT_EQ(rows.contains("--models"), tool.readsModels);
    EXPECT_TRUE(tool.name == "modelrun" || rows.contains("--write-set")) << "every tool with a set writes it one way";
    EXPECT_EQ(rows.contains("--online"), tool.downloads);
    for (const char* oldSpelling : {"--base", "--write-bundle", "--write-models", "--write-model", "--write-demo",
                                    "--demo-wav", "--download", "--variant", "--ipa"}) {
        EXPECT_FALSE(rows.contains(oldSpelling)) << oldSpelling;
    }
    if (rows.contains("--language")) {
        EXPECT_THAT(rows.at("--language"), HasSubstr("--language CODE"));
    }
    if (rows.contains("--threshold")) {
        EXPECT_THAT(rows.at("--threshold"), HasSubstr("default: "));
    }
}

TEST_P(ToolLanguageTest, helpNamesTheDefaultOfEveryOptionThatHasOne) {
    const ToolFacts& tool = GetParam();
    for (const auto& [name, row] : optionRows(help())) {
        if (!takesValue(row, name) || name == "--write-set" || tool.withoutDefault.contains(name)) continue;
        // A required option has nothing to default to, and the help says it is required.
        if (row.find("(required)") != std::string::npos) continue;
        // A --models without a default is required, and the tool says so when it is left out.
        if (name == "--models" && row.find("default: ") == std::string::npos) continue;
        EXPECT_THAT(row, HasSubstr("default: ")) << name;
    }
}

TEST_P(ToolLanguageTest, aSetMissingFromTheModelsFolderIsRefusedWithWhatToDo) {
    const ToolFacts& tool = GetParam();
    if (!tool.readsModels) GTEST_SKIP() << "reads no model set";
    const fs::path empty = folder.path() / "empty";
    fs::create_directories(empty);
    std::vector<std::string> words{"--models", empty.string()};
    const std::vector<std::string> rest = inputs();
    words.insert(words.end(), rest.begin(), rest.end());
    const ToolRun run = runTool(tool.name, words, folder.path());
    EXPECT_NE(run.exitStatus, 0);
    EXPECT_THAT(run.errors, HasSubstr(empty.string()));
    EXPECT_THAT(run.errors, HasSubstr("`" + tool.name + " "));
    EXPECT_THAT(run.errors, HasSubstr("--write-set"));
    if (tool.downloads) {
        EXPECT_THAT(run.errors, HasSubstr("--online"));
    }
    EXPECT_TRUE(fs::is_empty(empty)) << "nothing is fetched or left behind without --online";
}

INSTANTIATE_TEST_SUITE_P(Tools, ToolLanguageTest, ::testing::ValuesIn(everyTool()),
                         [](const auto& info) { return info.param.name; });

std::vector<ToolFacts> toolsWhere(bool (*holds)(const ToolFacts&)) {
    std::vector<ToolFacts> chosen;
    std::copy_if(everyTool().begin(), everyTool().end(), std::back_inserter(chosen), holds);
    return chosen;
}

bool readsAnAudioFile(const ToolFacts& tool) {
    return std::find(tool.inputs.begin(), tool.inputs.end(), "{clip}") != tool.inputs.end();
}

// `text` with every run of spaces made one.
std::string singleSpaced(const std::string& text) {
    std::string spaced;
    for (const char c : text) {
        if (c != ' ' || spaced.empty() || spaced.back() != ' ') spaced += c;
    }
    return spaced;
}

class ToolFileNameTest : public ToolLanguageTest {};

// A recording named "-take1.wav" reads as an option: the help shows "--", the refusal says to
// put it before the name, and after it the name is taken as the file.
TEST_P(ToolFileNameTest, takesAFileNameThatStartsWithADashAfterTheOptionsEnd) {
    const ToolFacts& tool = GetParam();
    const std::string row = takesText(tool)
                                ? "-- end the options: every word after it is <text> or a file, even one that starts with '-'"
                                : "-- end the options: every word after it is a file or folder name, even one that starts "
                                  "with '-'";
    const std::map<std::string, std::string> rows = optionRows(help());
    ASSERT_TRUE(rows.contains("--"));
    EXPECT_EQ(singleSpaced(rows.at("--")), " " + row);

    const fs::path empty = folder.path() / "empty";
    fs::create_directories(empty);
    std::vector<std::string> words{"--models", empty.string()};
    for (const std::string& word : inputs()) words.push_back(word.ends_with("/clip.wav") ? "-take1.wav" : word);
    fs::rename(folder.path() / "clip.wav", folder.path() / "-take1.wav");
    const ToolRun refused = runTool(tool.name, words, folder.path());
    EXPECT_EQ(refused.exitStatus, 2);
    EXPECT_EQ(refused.errors, tool.name + ": unknown option -take1.wav; to pass " +
                                  (takesText(tool) ? "text" : "a file name") + " that starts with '-', put -- before it\n"
                                  "Run '" + tool.name + " --help' for usage.\n");

    words.insert(std::find(words.begin(), words.end(), "-take1.wav"), "--");
    const ToolRun read = runTool(tool.name, words, folder.path());
    EXPECT_EQ(read.exitStatus, 1) << "past the command line, to the missing set: " << read.errors;
    EXPECT_THAT(read.errors, HasSubstr(empty.string()));
}

INSTANTIATE_TEST_SUITE_P(Tools, ToolFileNameTest, ::testing::ValuesIn(toolsWhere(readsAnAudioFile)),
                         [](const auto& info) { return info.param.name; });

// `--models m` and the tool's result run, with `text` and `out` in their places.
std::vector<std::string> resultRun(const ToolFacts& tool, const std::vector<std::string>& text, const std::string& out) {
    std::vector<std::string> words{"--models", "m"};
    for (const std::string& word : tool.resultRun) {
        if (word == "{text}") {
            words.insert(words.end(), text.begin(), text.end());
        } else {
            words.push_back(word == "{out}" ? out : word);
        }
    }
    return words;
}

class ToolResultFileTest : public ToolLanguageTest {
protected:
    void SetUp() override {
        ToolLanguageTest::SetUp();
        if (IsSkipped()) return;
        const ToolRun written = runTool(GetParam().name, {"--write-set", "m"}, folder.path());
        ASSERT_EQ(written.exitStatus, 0) << written.errors;
    }
};

// The lines a run reported on either stream, each with its numbers as "#" (the timings differ
// from run to run), sorted (the two streams' lines meet in no fixed order).
std::vector<std::string> reportedLines(const std::string& output, const std::string& errors) {
    static const std::regex number("[0-9]+(\\.[0-9]+)?");
    std::vector<std::string> lines;
    std::istringstream text(output + errors);
    for (std::string line; std::getline(text, line);) lines.push_back(std::regex_replace(line, number, "#"));
    std::sort(lines.begin(), lines.end());
    return lines;
}

// `kokorosay ... /dev/stdout | player` once got the phonemes line after the WAV: standard output
// named as the result file carries the very bytes the file would hold, and nothing else; the
// lines that go beside the result move to standard error, none lost and none added. Standard
// output is told by what the name leads to, so every name of it counts: /dev/stdout and
// /proc/self/fd/1 with standard output a pipe, and the very file standard output was redirected
// to, which then holds the result alone, nothing of what it held before. Each tool reports
// something on standard error too, so none passes for want of lines to lose.
TEST_P(ToolResultFileTest, standardOutputNamedAsTheResultFileCarriesTheResultAlone) {
    const ToolFacts& tool = GetParam();
    const ToolRun toFile = runTool(tool.name, resultRun(tool, {"Hello"}, "result"), folder.path());
    ASSERT_EQ(toFile.exitStatus, 0) << toFile.errors;
    const std::string result = testsupport::readFile(folder.path() / "result");
    const std::vector<std::string> reported = reportedLines(toFile.output, toFile.errors);
    ASSERT_FALSE(reported.empty()) << "a tool that reports nothing leaves this test nothing to check";
    for (const std::string name : {"/dev/stdout", "/proc/self/fd/1"}) {
        SCOPED_TRACE(name);
        const ToolRun toOutput = runTool(tool.name, resultRun(tool, {"Hello"}, name), folder.path());
        ASSERT_EQ(toOutput.exitStatus, 0) << toOutput.errors;
        EXPECT_EQ(toOutput.output, result);
        EXPECT_EQ(reportedLines("", toOutput.errors), reported);
    }
    SCOPED_TRACE("the file standard output was redirected to");
    const fs::path redirected = folder.path() / "redirected";
    testsupport::writeFile(redirected, result + "and the bytes of an older file");
    const ToolRun toRedirected =
        runTool(tool.name, resultRun(tool, {"Hello"}, redirected.string()), folder.path(), redirected.c_str());
    ASSERT_EQ(toRedirected.exitStatus, 0) << toRedirected.errors;
    EXPECT_EQ(testsupport::readFile(redirected), result);
    EXPECT_EQ(reportedLines("", toRedirected.errors), reported);
}

INSTANTIATE_TEST_SUITE_P(Tools, ToolResultFileTest,
                         ::testing::ValuesIn(toolsWhere([](const ToolFacts& tool) { return !tool.resultRun.empty(); })),
                         [](const auto& info) { return info.param.name; });

class ToolTextTest : public ToolResultFileTest {};

// "-5 degrees outside" reads as an option: the refusal says how to pass it, and passed that way
// it is spoken.
TEST_P(ToolTextTest, takesTextThatStartsWithADashAfterTheOptionsEnd) {
    const ToolFacts& tool = GetParam();
    const ToolRun refused = runTool(tool.name, resultRun(tool, {"-5 degrees outside"}, "out.wav"), folder.path());
    EXPECT_EQ(refused.exitStatus, 2);
    EXPECT_EQ(refused.errors, tool.name + ": unknown option -5 degrees outside; to pass text that starts with '-', put -- "
                                          "before it\nRun '" + tool.name + " --help' for usage.\n");
    const ToolRun said = runTool(tool.name, resultRun(tool, {"--", "-5 degrees outside"}, "out.wav"), folder.path());
    EXPECT_EQ(said.exitStatus, 0) << said.errors;
    EXPECT_TRUE(fs::exists(folder.path() / "out.wav"));
    EXPECT_TRUE(optionRows(help()).contains("--")) << "the help lists --";
}

INSTANTIATE_TEST_SUITE_P(Tools, ToolTextTest, ::testing::ValuesIn(toolsWhere(takesText)),
                         [](const auto& info) { return info.param.name; });

// The README's commands for trying each family, run as printed: each line holds a write and a
// run joined by "&&", with the tools under build/default/tools and the sets under build/try.
TEST(ReadmeToolCommandsTest, everyFamilysCommandsWorkAsPrinted) {
    std::ifstream readme(SONALITH_README);
    ASSERT_TRUE(readme) << SONALITH_README;
    const std::regex familyLine(R"(^- ([^:]+): `(build/default/tools/[^`]+)`$)");
    testsupport::TemporaryDirectory folder;
    fs::create_directories(folder.path() / "build");
    fs::create_symlink(toolPath("x").parent_path().parent_path(), folder.path() / "build" / "default");
    std::set<std::string> shown;
    for (std::string line; std::getline(readme, line);) {
        std::smatch match;
        if (!std::regex_match(line, match, familyLine)) continue;
        const std::string command = match[2];
        const std::string tool = command.substr(20, command.find(' ') - 20);
        shown.insert(tool);
        if (!firstMissingTool({tool}).empty()) {
            EXPECT_FALSE(isEveryToolRequired()) << tool << " is not built here";
            continue;
        }
        const ToolRun run = runProgram("/bin/sh", {"-c", command}, folder.path());
        EXPECT_EQ(run.exitStatus, 0) << match[1] << ": " << command << "\n" << run.errors;
        EXPECT_FALSE(run.output.empty()) << match[1];
    }
    for (const ToolFacts& tool : everyTool()) {
        if (tool.readsModels) {
            EXPECT_TRUE(shown.contains(tool.name)) << "the README shows how to try " << tool.name;
        }
    }
}

}  // namespace
}  // namespace sonalith::tooltest
