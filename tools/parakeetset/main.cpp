// Writes a tiny Parakeet model set (real file names, features and bundle format) for trying the
// recogniser and the dictation service without real weights; with --real-size, a v3 set of the
// real dimensions with random fp16 weights for measuring speed and memory. `parakeetset --help`
// lists the options.

#include "Sonalith/Shared/DecimalText.hpp"
#include "Support/ParakeetModelSet.hpp"
#include "Support/ParakeetRealSizeSet.hpp"
#include "common/AudioFiles.hpp"
#include "common/CommandLine.hpp"
#include "common/SetWriting.hpp"
#include "common/TerminalProgress.hpp"
#include "common/ToolOptions.hpp"

#include <algorithm>
#include <iostream>
#include <map>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace sonalith::tools;
using sonalith::testsupport::ParakeetSetOptions;
using sonalith::testsupport::ParakeetSetVersion;
using sonalith::testsupport::RealSizeSetOptions;

// The map is ordered by key, so the help lists the versions as tdtCtc110m, tdtJa, v2, v3,
// regardless of the order written here.
const std::map<std::string, ParakeetSetVersion>& versions() {
    static const std::map<std::string, ParakeetSetVersion> names{{"v2", ParakeetSetVersion::v2},
                                                                 {"v3", ParakeetSetVersion::v3},
                                                                 {"tdtCtc110m", ParakeetSetVersion::tdtCtc110m},
                                                                 {"tdtJa", ParakeetSetVersion::tdtJa}};
    return names;
}

std::vector<std::string> versionNames() {
    std::vector<std::string> names;
    // These names are the only values the --version choice option accepts, and the same keys that
    // versions().at() looks up.
    for (const auto& [name, version] : versions()) names.push_back(name);
    return names;
}

const ToolSpec& spec() {
    static const ToolSpec tool{
        .name = "parakeetset",
        .usages = {"--write-set DIR [--version NAME] [--object-vocabulary] [--int4] [--token-probability P]",
                   "--write-set DIR --real-size [--encoder-blocks N]"},
        .description =
            "Writes the set into DIR/<version folder> (parakeet-tdt-0.6b-v3, parakeet-tdt-0.6b-v2,\n"
            "parakeet-tdt-ctc-110m or parakeet-ja), the layout of the library's Models folder, and prints\n"
            "what it wrote and a command to try it. With a v3 set it writes DIR/demo.wav, a 3 s clip the\n"
            "tiny set hears as \"the quick brown fox\", and the sliding-window recogniser runs both:\n"
            "  parakeetset --write-set m && streamrun --engine sliding-window --models m m/demo.wav\n"
            "The dictation service reads the same v3 set from $XDG_DATA_HOME/Sonalith/Models (else\n"
            "~/.local/share/Sonalith/Models). No tool runs the other versions or the int4 encoder: the\n"
            "command to try then describes one of their bundles with modelrun --describe.\n"
            "The real-size set takes about 1.3 GB and some 20 s to write (progress on standard error when\n"
            "it is a terminal); its transcripts mean nothing.",
        .options = {writeSetOption("(DIR/demo.wav too for v3)"),
                    withDefault(choiceOption("--version", "NAME", "the model version", versionNames()), "v3"),
                    flagOption("--object-vocabulary", "write the vocabulary as an object rather than an array"),
                    flagOption("--int4", "write the int4 encoder (EncoderInt4.mlmodelc) instead of Encoder.mlmodelc"),
                    withDefault(numberOption("--token-probability", "P", "the probability the joint gives a token", 0.0, 1.0),
                                sonalith::decimalText(ParakeetSetOptions{}.tokenProbability)),
                    flagOption("--real-size", "write a v3 set of the real dimensions with random weights"),
                    withDefault(countOption("--encoder-blocks", "N", "with --real-size: the encoder blocks", 1, 64),
                                std::to_string(RealSizeSetOptions{}.encoderBlocks))}};
    // The spec is a function-local static built once, so the help text and parsing share a single
    // instance.
    return tool;
}

// `shownAs`: where the set goes once whole, for the progress line.
std::vector<std::string> writeRealSizeSet(const CommandLine& line, const fs::path& versionFolder, const fs::path& shownAs) {
    RealSizeSetOptions options;
    // Without --encoder-blocks, the options keep the RealSizeSetOptions default that the help
    // shows.
    if (const auto blocks = line.count("--encoder-blocks")) options.encoderBlocks = static_cast<int>(*blocks);
    TerminalProgress progress("writing " + shownAs.string());
    // The writer reports a completed fraction, which is forwarded to the terminal progress line.
    options.onProgress = [&](double fraction) { progress.update(fraction); };
    std::vector<std::string> names = sonalith::testsupport::writeRealSizeParakeetSet(versionFolder, options);
    // The progress line is closed only after the writer returns its file names.
    progress.finish();
    return names;
}

std::vector<std::string> writeTinySet(const CommandLine& line, ParakeetSetVersion version, const fs::path& versionFolder) {
    // The flags map directly to the options. Any option not set here keeps its ParakeetSetOptions
    // default.
    ParakeetSetOptions options{.vocabularyAsObject = line.has("--object-vocabulary"), .int4Encoder = line.has("--int4")};
    // --token-probability is parsed as a double in 0 to 1 and narrowed to the float the options
    // hold.
    if (const auto probability = line.number("--token-probability")) options.tokenProbability = static_cast<float>(*probability);
    return sonalith::testsupport::writeParakeetSet(versionFolder, version, options);
}

// "the quick brown fox": each word three 80 ms frames after three silent ones.
void writeDemo(const fs::path& file) {
    std::vector<int> codes;
    // Each code adds six entries, three zeros and then the code three times. The four words give
    // 24 entries: 0,0,0,103,103,103,0,0,0,104, and so on.
    for (const int code : {103, 104, 105, 106}) codes.insert(codes.end(), {0, 0, 0, code, code, code});
    writeLevelClip(file, sonalith::testsupport::parakeetClip(codes, 3 * 16000));
}

int writeSet(const CommandLine& line) {
    // The folder must come through --write-set, so a bare positional argument is refused with its
    // value quoted back.
    if (!line.positional().empty()) {
        throw UsageError("takes no file or folder: give the folder with --write-set DIR (got \"" + line.positional()[0] + "\")");
    }
    const std::optional<std::string> folder = line.text("--write-set");
    if (!folder) throw UsageError("needs --write-set DIR, the folder to write the set into");
    // --encoder-blocks is meaningful only for the real-size set, so it is refused without
    // --real-size.
    line.requireWith("--encoder-blocks", "--real-size");
    // The real-size set is always v3 with fixed contents, so the tiny-set options are refused with
    // it.
    if (line.has("--real-size")) line.refuseAll({"--version", "--object-vocabulary", "--int4", "--token-probability"}, "--real-size");
    // With --real-size, --version is refused, so this is v3 and the demo is written as well.
    const ParakeetSetVersion version = versions().at(line.text("--version").value_or("v3"));
    const std::string versionName = sonalith::testsupport::parakeetFolderName(version);
    // The sliding window reads only a v3 set with the int8-precision encoder (Encoder.mlmodelc).
    const bool hasDemo = version == ParakeetSetVersion::v3 && !line.has("--int4");
    std::vector<std::string> names;
    writeSetInto(line, [&](const fs::path& set) {
        const fs::path versionFolder = set / versionName;
        // The progress line names the final path under the user's folder. The data is written into
        // `versionFolder`, below the set folder that writeSetInto supplies.
        names = line.has("--real-size") ? writeRealSizeSet(line, versionFolder, fs::path(*folder) / versionName)
                                        : writeTinySet(line, version, versionFolder);
        // Only the paths returned here are reported as written, so the demo is listed only when it
        // was created.
        if (!hasDemo) return std::vector<fs::path>{versionFolder};
        writeDemo(set / "demo.wav");
        return std::vector<fs::path>{versionFolder, set / "demo.wav"};
    });
    const fs::path versionFolder = fs::path(*folder) / versionName;
    if (!hasDemo) {
        // When the int4 encoder was written, that bundle is the one described. Otherwise the first
        // name the writer returned is used.
        const auto int4 = std::find(names.begin(), names.end(), "EncoderInt4.mlmodelc");
        const std::string described = int4 != names.end() ? *int4 : names.front();
        printTryCommand({"modelrun", "--describe", (versionFolder / described).string()});
        return 0;
    }
    // The sliding-window engine reads the v3 folder from the set root, so --models is the user's
    // folder, not the version folder.
    printTryCommand({"streamrun", "--engine", "sliding-window", "--models", *folder, (fs::path(*folder) / "demo.wav").string()});
    return 0;
}

}  // namespace

// runTool parses the options against spec() and calls writeSet. This tool has no mode that
// transcribes.
int main(int argc, char** argv) { return runTool(spec(), argc, argv, writeSet); }
