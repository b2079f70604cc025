// Writes the tiny Kokoro model set into a synthesis-cache "Models" folder, for trying kokorosay
// and the Kokoro manager without real weights:
//
//   kokoroset <models-folder>
//
// It writes "kokoro-82m-coreml/ANE", "ANE-zh" and "ANE-ja" (seven stage bundles, "vocab.json",
// the default voice) and "kokoro" (the echoing English G2P pair and a small lexicon). A frame of
// token id i spoken with voice-pack row r sounds as (i + r) / 1024.

#include "Support/KokoroModelSet.hpp"

#include <exception>
#include <iostream>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: kokoroset <models-folder>\n";
        return 2;
    }
    try {
        sonalith::testsupport::writeKokoroModelsFolder(argv[1]);
    } catch (const std::exception& error) {
        std::cerr << "kokoroset: " << error.what() << "\n";
        return 1;
    }
    std::cout << "wrote the tiny Kokoro set to " << argv[1] << "\n";
    return 0;
}
