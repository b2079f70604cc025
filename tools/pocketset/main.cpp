// Writes the tiny Pocket TTS language pack into a base folder, for trying pocketsay and the
// Pocket TTS manager without real weights:
//
//   pocketset <base-folder>
//
// It writes "Models/pocket-tts/v2.1/english" (every placement's bundles, "constants_bin" with
// the tokenizer, tables and the voice "alba") and "Models/pocket-tts/mimi_encoderv2.mlmodelc".
// "Hello there." in alba speaks 16 frames: end of speech comes after its 11 tokens.

#include "Support/PocketTtsModelSet.hpp"

#include <exception>
#include <iostream>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: pocketset <base-folder>\n";
        return 2;
    }
    try {
        const std::filesystem::path packs = std::filesystem::path(argv[1]) / "Models" / "pocket-tts";
        sonalith::testsupport::writePocketTtsLanguagePack(packs / "v2.1" / "english");
        sonalith::testsupport::writePocketTtsMimiEncoder(packs / "mimi_encoderv2.mlmodelc");
    } catch (const std::exception& error) {
        std::cerr << "pocketset: " << error.what() << "\n";
        return 1;
    }
    std::cout << "wrote the tiny Pocket TTS pack to " << argv[1] << "\n";
    return 0;
}
