/*
 * Builds the option specs that every tool shares on top of the generic option builders, and
 * composes the refusal texts that point users to --write-set or --online. shellWord is used both
 * for "try:" lines and for a set's family, which SetWriting compares between writes. It picks one
 * of three forms: bare, single-quoted, or $'...' with hex escapes for anything that would break
 * the line.
 */
#include "common/ToolOptions.hpp"

#include "Platform/Base/PrintableText.hpp"
#include "Sonalith/Shared/StringUtils.hpp"

#include <algorithm>
#include <iostream>
#include <string_view>

namespace sonalith::tools {

OptionSpec modelsOption(std::string layout, std::string defaultText) {
    return withDefault(pathOption("--models", "DIR", "the folder holding " + std::move(layout)), std::move(defaultText));
}

OptionSpec writeSetOption(std::string what) {
    return pathOption("--write-set", "DIR",
                      "write the tiny set into DIR " + std::move(what) + ", print each path written, and stop");
}

OptionSpec onlineOption() {
    return withDefault(flagOption("--online", "allow fetching missing models from the registry"),
                       "off: nothing is downloaded");
}

OptionSpec languageOption(std::string meaning, std::vector<std::string> codes, std::string defaultText) {
    return withDefault(choiceOption("--language", "CODE", std::move(meaning), std::move(codes)), std::move(defaultText));
}

OptionSpec thresholdOption(std::string measures, double lowest, double highest, std::string defaultText) {
    return withDefault(numberOption("--threshold", "T", std::move(measures), lowest, highest), std::move(defaultText));
}

std::filesystem::path requiredModelsFolder(const CommandLine& line, const std::string& writeCommand) {
    const std::optional<std::string> folder = line.text("--models");
    // The refusal names both the option and the exact command that writes a tiny set, so the user
    // can fix it in one step.
    if (!folder) throw UsageError("needs --models DIR, the folder of its models; `" + writeCommand + "` writes a tiny set");
    return *folder;
}

// A line break in a folder's name would end the line there and start one that reads as the tool's own.
void printWritten(const std::filesystem::path& path) { std::cout << "wrote " << printableText(path.string()) << "\n"; }

namespace {

// `word` in $'...', every byte outside printable ASCII as "\xHH": the shell reads it back whole,
// and the command stays one line that a terminal prints as it is.
std::string dollarQuoted(const std::string& word) {
    constexpr std::string_view kHexDigits = "0123456789ABCDEF";
    std::string quoted = "$'";
    // Backslash and single quote each get a backslash. Bytes below 0x20 and from 0x7f upward
    // become \xHH, so "a", newline, "b" comes out as $'a\x0Ab'. Every other byte is copied as it
    // is.
    for (const char c : word) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\\' || c == '\'') {
            quoted += {'\\', c};
        } else if (byte < 0x20 || byte >= 0x7f) {
            quoted += {'\\', 'x', kHexDigits[byte >> 4], kHexDigits[byte & 0xF]};
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

}  // namespace

std::string shellWord(const std::string& word) {
    const auto isPlain = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view("_-./+:,@%=").find(c) != std::string_view::npos;
    };
    // An empty word is never returned bare, because a shell would drop it and the command would
    // lose an argument.
    if (!word.empty() && std::all_of(word.begin(), word.end(), isPlain)) return word;
    // Plain quotes would keep a line break as it is, ending the printed line there.
    if (printableText(word) != word) return dollarQuoted(word);
    std::string quoted = "'";
    // Each ' becomes '\'' (close the quote, add an escaped quote, reopen), so "it's" is written as
    // 'it'\''s'.
    for (const char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

void printTryCommand(const std::vector<std::string>& words) {
    std::string line = "try:";
    for (const std::string& word : words) line += " " + shellWord(word);
    std::cout << line << "\n";
}

std::string missingSetAdvice(const std::string& what, const std::filesystem::path& lookedIn,
                             const std::string& writeCommand, bool canFetch) {
    return "no " + what + " in " + lookedIn.string() + ": write a tiny one with `" + writeCommand + "`" +
           (canFetch ? ", or fetch the real one with --online" : "");
}

std::string incompleteSetAdvice(const std::string& what, const std::vector<std::string>& missing, size_t wantedCount,
                                const std::filesystem::path& lookedIn, const std::string& writeCommand, bool canFetch) {
    // When all the wanted names are missing (3 of 3), the folder simply has no set. With 2 of 3
    // missing, the refusal lists both missing names after "complete".
    if (missing.size() == wantedCount) return missingSetAdvice(what, lookedIn, writeCommand, canFetch);
    return missingSetAdvice("complete " + what + " (missing " + StringUtils::joined(missing, ", ") + ")", lookedIn,
                            writeCommand, canFetch);
}

std::string otherKindOfBundleAdvice(const std::filesystem::path& bundle, const std::string& kind, const std::string& lack,
                                    const std::vector<std::string>& inputs, const std::string& remedy) {
    // With no inputs, the text reads "(its inputs: none)" rather than empty parentheses.
    const std::string inputsText = inputs.empty() ? "none" : StringUtils::joined(inputs, ", ");
    return bundle.string() + " is not " + kind + ": " + lack + " (its inputs: " + inputsText + "); " + remedy;
}

std::string otherSetAdvice(const std::filesystem::path& folder, const std::vector<std::string>& bundles,
                           const std::string& what, const std::string& remedy) {
    return folder.string() + " holds other bundles (" + StringUtils::joined(bundles, ", ") + "), not " + what + "; " +
           remedy;
}

}  // namespace sonalith::tools
