// Writes the tiny Kokoro model set into a models folder, for trying kokorosay and the Kokoro
// manager without real weights; `kokoroset --help` says what it writes.

#include "Support/KokoroModelSet.hpp"
#include "common/CommandLine.hpp"

#include <iostream>

namespace {

using namespace sonalith::tools;

const ToolSpec& spec() {
    static const ToolSpec tool{
        .name = "kokoroset",
        .usages = {"<models-folder>"},
        .description =
            "Writes \"kokoro-82m-coreml/ANE\", \"ANE-zh\" and \"ANE-ja\" (seven stage bundles, \"vocab.json\", the\n"
            "default voice) and \"kokoro\" (the echoing English G2P pair and a small lexicon) into\n"
            "<models-folder>. A frame of token id i spoken with voice-pack row r sounds as (i + r) / 1024.\n"
            "Then: kokorosay --models <models-folder> \"Hello\" out.wav"};
    return tool;
}

int writeSet(const CommandLine& line) {
    line.expectPositional({"<models-folder>"});
    sonalith::testsupport::writeKokoroModelsFolder(line.positional()[0]);
    std::cout << "wrote the tiny Kokoro set to " << line.positional()[0] << "\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) { return runTool(spec(), argc, argv, writeSet); }
