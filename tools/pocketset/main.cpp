// Writes the tiny Pocket TTS language pack into a base folder, for trying pocketsay and the
// Pocket TTS manager without real weights; `pocketset --help` says what it writes.

#include "Support/PocketTtsModelSet.hpp"
#include "common/CommandLine.hpp"

#include <iostream>

namespace {

using namespace sonalith::tools;

const ToolSpec& spec() {
    static const ToolSpec tool{
        .name = "pocketset",
        .usages = {"<base-folder>"},
        .description =
            "Writes \"Models/pocket-tts/v2.1/english\" (every placement's bundles, \"constants_bin\" with the\n"
            "tokenizer, tables and the voice \"alba\") and \"Models/pocket-tts/mimi_encoderv2.mlmodelc\" into\n"
            "<base-folder>. \"Hello there.\" in alba speaks 16 frames: end of speech comes after its 11 tokens.\n"
            "Then: pocketsay --base <base-folder> \"Hello there.\" out.wav"};
    return tool;
}

int writeSet(const CommandLine& line) {
    line.expectPositional({"<base-folder>"});
    const std::filesystem::path packs = std::filesystem::path(line.positional()[0]) / "Models" / "pocket-tts";
    sonalith::testsupport::writePocketTtsLanguagePack(packs / "v2.1" / "english");
    sonalith::testsupport::writePocketTtsMimiEncoder(packs / "mimi_encoderv2.mlmodelc");
    std::cout << "wrote the tiny Pocket TTS pack to " << line.positional()[0] << "\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) { return runTool(spec(), argc, argv, writeSet); }
