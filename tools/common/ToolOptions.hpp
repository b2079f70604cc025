#pragma once

// The words every tool spells the same way, so a user who learnt one tool can drive the next:
//
//   --models DIR     the folder the tool's models lie in, in the layout --write-set writes
//   --write-set DIR  write the tool's tiny set (and its demo input) into DIR, print each path
//                    written as "wrote <path>", and stop
//   --online         allow fetching missing models from the registry; without it nothing is
//                    downloaded and a missing set is refused with where the tool looked
//   --language CODE  a language code ("en", "zh"), never a number
//   --threshold T    the help says what it measures

#include "common/CommandLine.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace sonalith::tools {

// "--models DIR". `layout` says what the folder holds ("the streaming engines' sets"); a
// non-empty `defaultText` is the folder used when the option is left out.
OptionSpec modelsOption(std::string layout, std::string defaultText = "");
// "--write-set DIR". `what` names what is written beside the set ("and demo.wav, a clip it understands").
OptionSpec writeSetOption(std::string what);
// "--online": fetching missing models is allowed; off by default.
OptionSpec onlineOption();
// "--language CODE", one of `codes`.
OptionSpec languageOption(std::string meaning, std::vector<std::string> codes, std::string defaultText);
// "--threshold T": `measures` says what the number is compared with.
OptionSpec thresholdOption(std::string measures, double lowest, double highest, std::string defaultText);

// The folder given with --models, or UsageError naming the option and how to get a set when it
// was left out and the tool has no default ("give --models DIR; `<writeCommand>` writes a tiny set").
std::filesystem::path requiredModelsFolder(const CommandLine& line, const std::string& writeCommand);

// Prints "wrote <path>" on standard output: every write a tool makes is reported the same way,
// the path's control characters escaped as "\xHH" (`printableText`) so that it stays one line.
void printWritten(const std::filesystem::path& path);

// `word` as one word of a shell command: as it is when it holds only characters no shell
// reads specially, else in single quotes; a word holding a control character or bytes that are
// not UTF-8 as $'...' with those bytes as "\xHH" escapes, so that the command stays one line.
std::string shellWord(const std::string& word);

// Prints "try: <command>" on standard output, the command that runs a set just written, each
// word quoted for a shell where it needs it so the line can be pasted as it is.
void printTryCommand(const std::vector<std::string>& words);

// The refusal for a set that is not where the tool looked, offline: names the place and both ways
// to get one ("no parakeet-eou-160ms set in m/parakeet-eou-160ms: write a tiny one with
// `streamrun --engine parakeet-eou-160ms --write-set m`, or fetch the real one with --online").
// `canFetch` is false for sets no registry serves.
std::string missingSetAdvice(const std::string& what, const std::filesystem::path& lookedIn,
                             const std::string& writeCommand, bool canFetch);

// The same for a set of which `missing` (of `wantedCount` names) are not in `lookedIn`: when none
// is there, as missingSetAdvice; else "no complete <what> (missing a, b) in ...", naming at once
// everything to get rather than the first file a load would miss.
std::string incompleteSetAdvice(const std::string& what, const std::vector<std::string>& missing, size_t wantedCount,
                                const std::filesystem::path& lookedIn, const std::string& writeCommand, bool canFetch);

// The refusal for a bundle of another kind than the tool runs, made before the library reads it
// (the library would name only the first input or entry it missed): "<bundle> is not <kind>:
// <lack> (its inputs: a, b); <remedy>".
std::string otherKindOfBundleAdvice(const std::filesystem::path& bundle, const std::string& kind, const std::string& lack,
                                    const std::vector<std::string>& inputs, const std::string& remedy);

// The refusal for a folder that holds another set's bundles and not the one the tool runs, made
// instead of advising to write a set into it, which would mix the two: "<folder> holds other
// bundles (a, b), not <what>; <remedy>".
std::string otherSetAdvice(const std::filesystem::path& folder, const std::vector<std::string>& bundles,
                           const std::string& what, const std::string& remedy);

}  // namespace sonalith::tools
