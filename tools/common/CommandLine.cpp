#include "common/CommandLine.hpp"

#include "Sonalith/Shared/NumberText.hpp"
#include "Sonalith/Shared/StringUtils.hpp"

#include <locale.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <new>
#include <sstream>

namespace sonalith::tools {

namespace {

using Kind = OptionSpec::Kind;

// The shortest decimal that reads back as `value`, in plain or exponent form, whichever is
// shorter: a bound printed rounded (2^53 as 9.0072e+15, the square root of two as 1.41421) would
// promise a range other than the one checked.
std::string numberText(double value) {
    char text[32];
    const auto written = std::to_chars(text, text + sizeof text, value);
    return std::string(text, written.ptr);
}

locale_t cLocale() {
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return locale;
}

struct NumberReading {
    enum class Kind { number, notANumber, tooCloseToZero };
    Kind kind = Kind::notANumber;
    double value = 0.0;
};

// The whole word as strtod reads it in the C locale: decimal with optional fraction and exponent,
// hexadecimal, inf, infinity or nan. A numeral too large for a double reads as an infinity, which
// no range admits; one that is not zero but reads as zero is told apart, since taking it as 0 would
// judge a value the user did not give. A subnormal result is a fair reading of its numeral.
NumberReading readNumber(const std::string& word) {
    if (word.empty() || word.front() == ' ' || (word.front() >= '\t' && word.front() <= '\r')) return {};
    char* end = nullptr;
    errno = 0;
    const double value = strtod_l(word.c_str(), &end, cLocale());
    if (end != word.c_str() + word.size()) return {};
    if (errno == ERANGE && value == 0.0) return {NumberReading::Kind::tooCloseToZero, value};
    return {NumberReading::Kind::number, value};
}

using StringUtils::joined;

// "a number from 1 to 10 seconds", "a whole number from 0 to 1000", "one of a, b, c".
std::string rangeText(const OptionSpec& option) {
    switch (option.kind) {
    case Kind::number:
        return (option.isLowestExcluded ? "a number above " + numberText(option.lowest) + " and at most "
                                        : "a number from " + numberText(option.lowest) + " to ") +
               numberText(option.highest) + (option.unit.empty() ? "" : " " + option.unit);
    case Kind::count:
        return "a whole number from " + std::to_string(option.lowestCount) + " to " + std::to_string(option.highestCount) +
               (option.unit.empty() ? "" : " " + option.unit);
    case Kind::choice: return "one of " + joined(option.choices, ", ");
    default: return "";
    }
}

// `words` broken at spaces into lines of at most kHelpColumns, every line after the first
// indented by `indent` (a single word longer than a line stays whole).
std::string wrapped(const std::string& words, size_t indent) {
    constexpr size_t kHelpColumns = 100;
    std::string text;
    size_t lineStart = 0;
    std::istringstream stream(words);
    for (std::string word; stream >> word;) {
        const size_t column = indent + text.size() - lineStart;
        if (!text.empty() && column + 1 + word.size() > kHelpColumns) {
            text += "\n" + std::string(indent, ' ');
            lineStart = text.size();
        } else if (!text.empty()) {
            text += ' ';
        }
        text += word;
    }
    return text;
}

bool isOptionLike(std::string_view word) { return !word.empty() && word[0] == '-'; }

bool isHelpWord(std::string_view word) { return word == "--help" || word == "-h"; }

// What a value of `option` must be: "a DIR name", "a number from 1 to 10 seconds", "a CODE".
std::string wantedText(const OptionSpec& option) {
    if (option.kind == Kind::path) return "a " + option.valueName + " name";
    if (option.kind == Kind::text) return "a " + option.valueName;
    return rangeText(option);
}

void checkValue(const OptionSpec& option, const std::string& value) {
    // An empty word ("--models ''", an unset shell variable) printed as "(got )" reads as if the
    // value had gone missing on the way.
    if (value.empty()) throw UsageError(option.name + " must be " + wantedText(option) + " (got an empty value)");
    const auto refuse = [&](const std::string& rule) {
        throw UsageError(option.name + " must be " + rule + " (got " + value + ")");
    };
    switch (option.kind) {
    case Kind::path:
        if (isOptionLike(value)) refuse(wantedText(option) + ", not an option");
        break;
    case Kind::number: {
        const NumberReading parsed = readNumber(value);
        if (parsed.kind == NumberReading::Kind::tooCloseToZero) {
            throw UsageError(option.name + " must be a number a double can hold (got " + value + ": too close to zero)");
        }
        if (parsed.kind != NumberReading::Kind::number) refuse(rangeText(option));
        const bool aboveLowest = option.isLowestExcluded ? parsed.value > option.lowest : parsed.value >= option.lowest;
        if (!(aboveLowest && parsed.value <= option.highest)) refuse(rangeText(option));
        break;
    }
    case Kind::count: {
        const std::optional<int64_t> parsed = int64FromText(value);
        if (!parsed || *parsed < option.lowestCount || *parsed > option.highestCount) refuse(rangeText(option));
        break;
    }
    case Kind::choice:
        if (std::find(option.choices.begin(), option.choices.end(), value) == option.choices.end()) refuse(rangeText(option));
        break;
    default: break;
    }
}

// "(a number from 0 to 1; default: 0.5)", "(default: en)", or nothing.
std::string rangeAndDefaultText(const OptionSpec& option) {
    std::string text = rangeText(option);
    if (!option.defaultText.empty()) text += (text.empty() ? "" : "; ") + std::string("default: ") + option.defaultText;
    return text.empty() ? text : " (" + text + ")";
}

OptionSpec valued(std::string name, Kind kind, std::string valueName, std::string meaning) {
    return OptionSpec{.name = std::move(name), .kind = kind, .valueName = std::move(valueName), .meaning = std::move(meaning)};
}

}  // namespace

OptionSpec flagOption(std::string name, std::string meaning) {
    return OptionSpec{.name = std::move(name), .kind = Kind::flag, .meaning = std::move(meaning)};
}

OptionSpec textOption(std::string name, std::string valueName, std::string meaning) {
    return valued(std::move(name), Kind::text, std::move(valueName), std::move(meaning));
}

OptionSpec pathOption(std::string name, std::string valueName, std::string meaning) {
    return valued(std::move(name), Kind::path, std::move(valueName), std::move(meaning));
}

OptionSpec numberOption(std::string name, std::string valueName, std::string meaning, double lowest, double highest,
                        std::string unit) {
    OptionSpec option = valued(std::move(name), Kind::number, std::move(valueName), std::move(meaning));
    option.lowest = lowest;
    option.highest = highest;
    option.unit = std::move(unit);
    return option;
}

OptionSpec numberAboveOption(std::string name, std::string valueName, std::string meaning, double lowest, double highest,
                             std::string unit) {
    OptionSpec option = numberOption(std::move(name), std::move(valueName), std::move(meaning), lowest, highest, std::move(unit));
    option.isLowestExcluded = true;
    return option;
}

OptionSpec countOption(std::string name, std::string valueName, std::string meaning, int64_t lowest, int64_t highest,
                       std::string unit) {
    OptionSpec option = valued(std::move(name), Kind::count, std::move(valueName), std::move(meaning));
    option.lowestCount = lowest;
    option.highestCount = highest;
    option.unit = std::move(unit);
    return option;
}

OptionSpec choiceOption(std::string name, std::string valueName, std::string meaning, std::vector<std::string> choices) {
    OptionSpec option = valued(std::move(name), Kind::choice, std::move(valueName), std::move(meaning));
    option.choices = std::move(choices);
    return option;
}

OptionSpec withDefault(OptionSpec option, std::string defaultText) {
    option.defaultText = std::move(defaultText);
    return option;
}

OptionSpec repeatable(OptionSpec option) {
    option.isRepeatable = true;
    return option;
}

CommandLine::CommandLine(const ToolSpec& spec, const std::vector<std::string>& words) : spec_(&spec) {
    const auto end = std::find(words.begin(), words.end(), "--");
    if (std::any_of(words.begin(), end, isHelpWord)) {
        isHelp_ = true;
        return;
    }
    for (auto word = words.begin(); word != words.end(); ++word) {
        if (word == end) {
            positional_.insert(positional_.end(), end + 1, words.end());
            break;
        }
        if (!isOptionLike(*word)) {
            positional_.push_back(*word);
            continue;
        }
        const OptionSpec& option = specOf(*word);
        if (!option.isRepeatable && values_.contains(option.name)) {
            throw UsageError(option.name + " is given more than once; give it once");
        }
        if (option.kind == Kind::flag) {
            values_.emplace(option.name, "");
            continue;
        }
        if (word + 1 == end || word + 1 == words.end()) throw UsageError(option.name + " needs a value");
        checkValue(option, *++word);
        values_.emplace(option.name, *word);
    }
}

const OptionSpec& CommandLine::specOf(std::string_view name) const {
    for (const OptionSpec& option : spec_->options) {
        if (option.name == name) return option;
    }
    // A text to speak such as "-5 degrees outside", or a recording named "-take1.wav", reads as an
    // option; the user needs the way round. A file name seldom starts with "--", a mistyped option
    // always does.
    std::string wayRound;
    if (spec_->takesText) {
        wayRound = "; to pass text that starts with '-', put -- before it";
    } else if (spec_->takesFileNames && !name.starts_with("--")) {
        wayRound = "; to pass a file name that starts with '-', put -- before it";
    }
    throw UsageError("unknown option " + std::string(name) + wayRound);
}

bool CommandLine::has(std::string_view name) const { return values_.contains(name); }

std::optional<std::string> CommandLine::text(std::string_view name) const {
    const std::vector<std::string> all = texts(name);
    if (all.empty()) return std::nullopt;
    return all.back();
}

std::vector<std::string> CommandLine::texts(std::string_view name) const {
    std::vector<std::string> all;
    const auto [first, last] = values_.equal_range(name);
    for (auto entry = first; entry != last; ++entry) all.push_back(entry->second);
    return all;
}

std::optional<double> CommandLine::number(std::string_view name) const {
    const std::optional<std::string> value = text(name);
    if (!value) return std::nullopt;
    return readNumber(*value).value;
}

std::optional<int64_t> CommandLine::count(std::string_view name) const {
    const std::optional<std::string> value = text(name);
    if (!value) return std::nullopt;
    return *int64FromText(*value);
}

const std::string& CommandLine::toolName() const { return spec_->name; }

std::vector<std::string> CommandLine::chosenWords(const std::vector<std::string>& leftOut) const {
    std::vector<std::string> words{spec_->name};
    for (const OptionSpec& option : spec_->options) {
        if (std::find(leftOut.begin(), leftOut.end(), option.name) != leftOut.end()) continue;
        for (const std::string& value : texts(option.name)) {
            words.push_back(option.name);
            if (option.kind != Kind::flag) words.push_back(value);
        }
    }
    return words;
}

void CommandLine::expectPositional(const std::vector<std::string>& names) const {
    if (positional_.size() == names.size()) return;
    const std::string expected = names.empty() ? "no file or folder" : joined(names, " ");
    throw UsageError("expects " + expected + " (got " + std::to_string(positional_.size()) +
                     (positional_.size() == 1 ? " word)" : " words)"));
}

void CommandLine::requireWith(std::string_view name, std::string_view needed) const {
    if (has(name) && !has(needed)) throw UsageError(std::string(name) + " needs " + std::string(needed));
}

void CommandLine::refuseAll(const std::vector<std::string>& names, std::string_view context) const {
    for (const std::string& name : names) {
        if (has(name)) throw UsageError(name + " does not apply to " + std::string(context));
    }
}

std::string helpText(const ToolSpec& spec) {
    std::string text;
    for (size_t i = 0; i < spec.usages.size(); ++i) {
        text += (i == 0 ? "usage: " : "       ") + spec.name + (spec.usages[i].empty() ? "" : " " + spec.usages[i]) + "\n";
    }
    if (!spec.description.empty()) text += "\n" + spec.description + "\n";
    text += "\noptions:\n";
    std::vector<std::pair<std::string, std::string>> rows;
    for (const OptionSpec& option : spec.options) {
        rows.emplace_back(option.name + (option.valueName.empty() ? "" : " " + option.valueName),
                          option.meaning + rangeAndDefaultText(option));
    }
    if (spec.takesText) {
        rows.emplace_back("--", "end the options: every word after it is <text> or a file, even one that starts with '-'");
    } else if (spec.takesFileNames) {
        rows.emplace_back("--", "end the options: every word after it is a file or folder name, even one that starts "
                                "with '-'");
    }
    rows.emplace_back("-h, --help", "print this help and exit");
    size_t width = 0;
    for (const auto& row : rows) width = std::max(width, row.first.size());
    for (const auto& [left, right] : rows) {
        text += "  " + left + std::string(width - left.size() + 2, ' ') + wrapped(right, width + 4) + "\n";
    }
    return text;
}

namespace {

// The command word a usage starts with ("rescore" in "rescore <model-folder> ..."), or none
// when it starts with options, a placeholder or a flag.
std::string_view commandOf(std::string_view usage) {
    const std::string_view first = usage.substr(0, usage.find(' '));
    if (first.empty() || first[0] == '[' || first[0] == '<' || first[0] == '-') return {};
    return first;
}

// What a failure without a reason of its own happened during: "ctcspot rescore" when the tool
// has commands and one was given, else the tool's name.
std::string workOf(const ToolSpec& spec, int argc, char** argv) {
    for (int index = 1; index < argc; ++index) {
        for (const std::string& usage : spec.usages) {
            const std::string_view command = commandOf(usage);
            if (!command.empty() && command == argv[index]) return spec.name + " " + std::string(command);
        }
    }
    return spec.name;
}

}  // namespace

int runTool(const ToolSpec& spec, int argc, char** argv, const std::function<int(const CommandLine&)>& body) {
    try {
        const CommandLine line(spec, std::vector<std::string>(argv + 1, argv + argc));
        int status = 0;
        if (line.isHelp()) {
            std::cout << helpText(spec);
        } else {
            status = body(line);
        }
        // Results are printed, so a tool whose output could not be written has failed.
        std::cout.flush();
        if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0 || !std::cout) {
            std::cerr << spec.name << ": cannot write to standard output\n";
            return 1;
        }
        return status;
    } catch (const UsageError& error) {
        std::cerr << spec.name << ": " << error.what() << "\nRun '" << spec.name << " --help' for usage.\n";
        return 2;
    } catch (const std::bad_alloc& error) {
        // The library's own text ("std::bad_alloc") says neither what ran out nor during what.
        std::cerr << spec.name << ": out of memory while running " << workOf(spec, argc, argv) << " (" << error.what()
                  << "): the input, the models or an option need more memory than this machine can give\n";
        return 1;
    } catch (const std::length_error& error) {
        std::cerr << spec.name << ": a size too large to hold in memory while running " << workOf(spec, argc, argv)
                  << " (" << error.what() << ")\n";
        return 1;
    } catch (const std::exception& error) {
        std::cerr << spec.name << ": " << error.what() << "\n";
        return 1;
    } catch (...) {
        std::cerr << spec.name << ": stopped by an error of unknown kind while running " << workOf(spec, argc, argv)
                  << "\n";
        return 1;
    }
}

}  // namespace sonalith::tools
