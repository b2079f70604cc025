// Writes the tiny Supertonic-3 model set into a cache root, for trying supertonicsay and the
// Supertonic-3 manager without real weights; `supertonicset --help` says what it writes.

#include "Support/Supertonic3ModelSet.hpp"
#include "common/CommandLine.hpp"

#include <iostream>

namespace {

using namespace sonalith::tools;

const ToolSpec& spec() {
    static const ToolSpec tool{
        .name = "supertonicset",
        .usages = {"<models-folder>"},
        .description =
            "Writes \"supertonic-3\" with the four stages, every vector-estimator variant, \"tts.json\",\n"
            "\"unicode_indexer.json\" and the ten voice styles into <models-folder>. A chunk sounds as one\n"
            "constant: the sum of its code points over 65,536 plus a voice term per character.\n"
            "Then: supertonicsay --models <models-folder> \"Hello\" out.wav"};
    return tool;
}

int writeSet(const CommandLine& line) {
    line.expectPositional({"<models-folder>"});
    sonalith::testsupport::writeSupertonic3Repository(std::filesystem::path(line.positional()[0]) / "supertonic-3");
    std::cout << "wrote the tiny Supertonic-3 set to " << line.positional()[0] << "\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) { return runTool(spec(), argc, argv, writeSet); }
