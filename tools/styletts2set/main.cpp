// Writes the tiny StyleTTS2 set into a models root, for trying styletts2say and the StyleTTS2
// manager without real weights; `styletts2set --help` says what it writes.

#include "Support/StyleTTS2ModelSet.hpp"
#include "common/CommandLine.hpp"
#include "common/AudioFiles.hpp"

#include <cmath>
#include <iostream>
#include <vector>

namespace {

using namespace sonalith::tools;

const ToolSpec& spec() {
    static const ToolSpec tool{
        .name = "styletts2set",
        .usages = {"<models-folder>"},
        .description =
            "Writes \"styletts2\" (the eight stages and the six token-bucket bundles) and \"kokoro\" (the echoing\n"
            "English G2P pair and a small lexicon) into <models-folder>, with \"reference.wav\" (half a second\n"
            "of a 220 Hz tone) to take the style from. Token id i lasts max(i mod 4, 1) frames of 300 samples.\n"
            "Then: styletts2say --models <models-folder> \"Hello\" <models-folder>/reference.wav out.wav"};
    return tool;
}

// Half a second of a 220 Hz tone at 24 kHz.
std::vector<float> referenceTone() {
    std::vector<float> samples(12000);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = 0.3f * std::sin(0.0576f * static_cast<float>(i));
    return samples;
}

int writeSet(const CommandLine& line) {
    line.expectPositional({"<models-folder>"});
    const std::filesystem::path root = line.positional()[0];
    sonalith::testsupport::writeStyleTTS2Models(root / "styletts2");
    sonalith::testsupport::writeStyleTTS2KokoroAssets(root / "kokoro");
    writeWavFile(root / "reference.wav", referenceTone(), 24000.0, false);
    std::cout << "wrote the tiny StyleTTS2 set to " << root.string() << "\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) { return runTool(spec(), argc, argv, writeSet); }
