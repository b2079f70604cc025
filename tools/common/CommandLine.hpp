#pragma once

// The command-line rules every tool shares: what --help prints, how an option and its value are
// read and checked against the option's range, and what a refusal looks like.
//
//   diarize --help          the usage, each option's meaning and accepted range, exit 0
//   diarize --chunk 10.5    "diarize: --chunk must be a number from 1 to 10 seconds (got 10.5)"
//                           and a hint to run --help, on standard error, exit 2
//   other failures          "diarize: <what went wrong>" on standard error, exit 1
//   diarize --chunk 5 --chunk 6   refused: an option is given once unless it is repeatable
//
// A word that starts with '-' is an option, never a file or folder; after a lone "--" every word
// is positional (so a text to speak or a file name may start with '-').

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace sonalith::tools {

// One option a tool accepts. A flag takes no value; every other kind takes the next word, which
// is checked when the command line is read.
struct OptionSpec {
    enum class Kind { flag, text, path, number, count, choice };
    std::string name;       // "--chunk"
    Kind kind = Kind::flag;
    std::string valueName;  // "S", shown in the help
    std::string meaning;    // what it does; the help appends the accepted range
    double lowest = 0.0;    // number: the accepted range, ends included
    double highest = 0.0;
    bool isLowestExcluded = false;  // number: `lowest` itself is refused
    int64_t lowestCount = 0;        // count: the accepted range, ends included
    int64_t highestCount = 0;
    std::string unit;       // number and count: the range's unit ("seconds")
    std::vector<std::string> choices;
    std::string defaultText;     // what the tool uses when the option is left out ("0.5"); the help shows it
    bool isRepeatable = false;   // may be given more than once; any other option given twice is refused
};

OptionSpec flagOption(std::string name, std::string meaning);
OptionSpec textOption(std::string name, std::string valueName, std::string meaning);
// A file or folder: a value starting with '-' is refused.
OptionSpec pathOption(std::string name, std::string valueName, std::string meaning);
OptionSpec numberOption(std::string name, std::string valueName, std::string meaning, double lowest, double highest,
                        std::string unit = "");
// A number above `lowest` (excluded) and at most `highest`.
OptionSpec numberAboveOption(std::string name, std::string valueName, std::string meaning, double lowest, double highest,
                             std::string unit = "");
OptionSpec countOption(std::string name, std::string valueName, std::string meaning, int64_t lowest, int64_t highest,
                       std::string unit = "");
OptionSpec choiceOption(std::string name, std::string valueName, std::string meaning, std::vector<std::string> choices);

// `option` with the value the tool uses when it is left out, shown in the help as "default: ...".
OptionSpec withDefault(OptionSpec option, std::string defaultText);
// `option` allowed more than once (every value is kept, in order).
OptionSpec repeatable(OptionSpec option);

// A number is read as a double: a numeral too large for one is out of every range, and one that is
// not zero but too close to zero for a double to hold is refused as such, never taken as 0. The help
// and the refusals print each bound exactly: the shortest decimal that reads back as the bound.

// What a tool says about itself in --help.
struct ToolSpec {
    std::string name;                    // "diarize"
    std::vector<std::string> usages;     // one line each, without the tool's name
    std::string description;             // paragraphs after the usage
    std::vector<OptionSpec> options;
    // Takes free text ("<text>"), which may start with '-': an unknown option then says to put
    // "--" before the text, and the help lists "--".
    bool takesText = false;
    // Takes file or folder names ("<audio-file>"), which may start with '-': the same for a name,
    // except that an unknown word starting with "--" is taken for a mistyped option.
    bool takesFileNames = false;
};

// A refused command line; the message says which word and why.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The words of one command line, read against a tool's options. Every value is checked when it
// is read, so a CommandLine that exists holds only accepted values.
class CommandLine {
public:
    // Throws UsageError for an unknown option, a missing value, a value out of range or an option
    // given twice that is not repeatable (two values would leave the user guessing which counts).
    CommandLine(const ToolSpec& spec, const std::vector<std::string>& words);

    bool isHelp() const { return isHelp_; }
    // The tool's name, as its messages begin.
    const std::string& toolName() const;
    bool has(std::string_view name) const;
    // The last value given (texts, paths and choices as written).
    std::optional<std::string> text(std::string_view name) const;
    // Every value given, in order (options that may be repeated).
    std::vector<std::string> texts(std::string_view name) const;
    std::optional<double> number(std::string_view name) const;
    std::optional<int64_t> count(std::string_view name) const;

    const std::vector<std::string>& positional() const { return positional_; }
    // The tool's name and the options given but `leftOut`, each followed by its value, in the
    // order the tool lists its options: the words that tell what a run chose, in whatever order
    // they were given ("parakeetset --real-size --encoder-blocks 1").
    std::vector<std::string> chosenWords(const std::vector<std::string>& leftOut) const;
    // Throws UsageError unless the positional words are exactly as many as `names`.
    void expectPositional(const std::vector<std::string>& names) const;
    // Throws UsageError when `name` was given without `needed` ("--lm needs --beam").
    void requireWith(std::string_view name, std::string_view needed) const;
    // Throws UsageError when any of `names` was given ("--greedy does not apply to write-set").
    void refuseAll(const std::vector<std::string>& names, std::string_view context) const;

private:
    const OptionSpec& specOf(std::string_view name) const;

    const ToolSpec* spec_;
    bool isHelp_ = false;
    std::multimap<std::string, std::string, std::less<>> values_;
    std::vector<std::string> positional_;
};

// The text --help prints.
std::string helpText(const ToolSpec& spec);

// Runs a tool: --help or -h prints the help to standard output and returns 0; a UsageError
// prints the reason and the hint to run --help to standard error and returns 2; any other
// exception prints "<tool>: <what>" to standard error and returns 1, except that memory running
// out (or a size too large to hold, or an exception that is no std::exception) is said in a
// sentence naming the tool and its command ("ctcspot: out of memory while running ctcspot
// rescore (std::bad_alloc): ..."); standard output that could not be written also returns 1;
// else `body`'s status.
int runTool(const ToolSpec& spec, int argc, char** argv, const std::function<int(const CommandLine&)>& body);

}  // namespace sonalith::tools
