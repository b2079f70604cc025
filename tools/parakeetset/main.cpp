// Writes a tiny Parakeet model set (real file names, features and bundle format) for trying the
// recogniser and the dictation service without real weights; with --real-size, a v3 set of the
// real dimensions with random fp16 weights for measuring speed and memory. `parakeetset --help`
// lists the options.

#include "Support/ParakeetModelSet.hpp"
#include "Support/ParakeetRealSizeSet.hpp"
#include "common/CommandLine.hpp"

#include <iostream>
#include <map>
#include <string>

namespace {

using namespace sonalith::tools;
using sonalith::testsupport::ParakeetSetOptions;
using sonalith::testsupport::ParakeetSetVersion;

const ToolSpec& spec() {
    static const ToolSpec tool{
        .name = "parakeetset",
        .usages = {"[--version NAME] [--object-vocabulary] [--int4] [--token-probability P] <models-directory>",
                   "--real-size [--encoder-blocks N] <models-directory>"},
        .description =
            "Writes the set into <models-directory>/<version folder>, e.g. parakeet-tdt-0.6b-v3, and prints\n"
            "the files written. The real-size set takes about 1.3 GB. The sliding-window recogniser reads the\n"
            "v3 set: streamrun --write-set sliding-window writes it with a clip it understands.",
        .options = {choiceOption("--version", "NAME", "the model version (default v3)", {"v2", "v3", "tdtCtc110m", "tdtJa"}),
                    flagOption("--object-vocabulary", "write the vocabulary as an object rather than an array"),
                    flagOption("--int4", "write the int4 encoder"),
                    numberOption("--token-probability", "P", "the probability the joint gives a token", 0.0, 1.0),
                    flagOption("--real-size", "write a v3 set of the real dimensions with random weights"),
                    countOption("--encoder-blocks", "N", "with --real-size: the encoder blocks", 1, 64)}};
    return tool;
}

int writeSet(const CommandLine& line) {
    static const std::map<std::string, ParakeetSetVersion> versions{{"v2", ParakeetSetVersion::v2},
                                                                    {"v3", ParakeetSetVersion::v3},
                                                                    {"tdtCtc110m", ParakeetSetVersion::tdtCtc110m},
                                                                    {"tdtJa", ParakeetSetVersion::tdtJa}};
    line.expectPositional({"<models-directory>"});
    line.requireWith("--encoder-blocks", "--real-size");
    if (line.has("--real-size")) line.refuseAll({"--version", "--object-vocabulary", "--int4", "--token-probability"}, "--real-size");
    const ParakeetSetVersion version = versions.at(line.text("--version").value_or("v3"));
    const std::filesystem::path folder =
        std::filesystem::path(line.positional()[0]) / sonalith::testsupport::parakeetFolderName(version);
    std::vector<std::string> names;
    if (line.has("--real-size")) {
        sonalith::testsupport::RealSizeSetOptions options;
        if (const auto blocks = line.count("--encoder-blocks")) options.encoderBlocks = static_cast<int>(*blocks);
        names = sonalith::testsupport::writeRealSizeParakeetSet(folder, options);
    } else {
        ParakeetSetOptions options{.vocabularyAsObject = line.has("--object-vocabulary"), .int4Encoder = line.has("--int4")};
        if (const auto probability = line.number("--token-probability")) options.tokenProbability = static_cast<float>(*probability);
        names = sonalith::testsupport::writeParakeetSet(folder, version, options);
    }
    for (const std::string& name : names) std::cout << (folder / name).string() << "\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) { return runTool(spec(), argc, argv, writeSet); }
