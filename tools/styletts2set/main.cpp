// Writes the tiny StyleTTS2 set into a models root, for trying styletts2say and the StyleTTS2
// manager without real weights:
//
//   styletts2set <models-folder>
//
// It writes "styletts2" (the eight stages and the six token-bucket bundles) and "kokoro" (the
// echoing English G2P pair and a small lexicon). The lexicon is read from the synthesis cache's
// "kokoro" folder, so give "~/.cache/sonalith/Models" to use everything without a download.
// Token id i lasts max(i mod 4, 1) frames of 300 samples.

#include "Support/StyleTTS2ModelSet.hpp"

#include <exception>
#include <iostream>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: styletts2set <models-folder>\n";
        return 2;
    }
    try {
        const std::filesystem::path root = argv[1];
        sonalith::testsupport::writeStyleTTS2Models(root / "styletts2");
        sonalith::testsupport::writeStyleTTS2KokoroAssets(root / "kokoro");
    } catch (const std::exception& error) {
        std::cerr << "styletts2set: " << error.what() << "\n";
        return 1;
    }
    std::cout << "wrote the tiny StyleTTS2 set to " << argv[1] << "\n";
    return 0;
}
