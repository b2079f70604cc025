// Writes the tiny Supertonic-3 model set into a cache root, for trying supertonicsay and the
// Supertonic-3 manager without real weights:
//
//   supertonicset <models-folder>
//
// It writes "supertonic-3" with the four stages, every vector-estimator variant, "tts.json",
// "unicode_indexer.json" and the ten voice styles. A chunk sounds as one constant: the sum of
// its code points over 65,536 plus a voice term per character.

#include "Support/Supertonic3ModelSet.hpp"

#include <exception>
#include <iostream>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: supertonicset <models-folder>\n";
        return 2;
    }
    try {
        sonalith::testsupport::writeSupertonic3Repository(std::filesystem::path(argv[1]) / "supertonic-3");
    } catch (const std::exception& error) {
        std::cerr << "supertonicset: " << error.what() << "\n";
        return 1;
    }
    std::cout << "wrote the tiny Supertonic-3 set to " << argv[1] << "\n";
    return 0;
}
