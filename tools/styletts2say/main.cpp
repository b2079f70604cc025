// Speaks English text (or IPA) in the style of a reference recording with the StyleTTS2
// synthesiser, into a 24 kHz WAV file; `styletts2say --help` lists the options.

#include "Sonalith/Shared/Download/ModelHub.hpp"
#include "Sonalith/TTS/StyleTTS2/StyleTTS2Manager.hpp"
#include "common/CommandLine.hpp"
#include "common/AudioFiles.hpp"

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using namespace sonalith;
using namespace sonalith::tools;

const ToolSpec& spec() {
    static const ToolSpec tool{
        .name = "styletts2say",
        .usages = {"[options] <text> <reference-audio> <out.wav>"},
        .description =
            "Speaks <text> in the style of <reference-audio> with the StyleTTS2 synthesiser and writes a\n"
            "24 kHz WAV file. Defaults: alpha 0.3, beta 0.7, seed 0.\n"
            "Try it without real weights: styletts2set <folder> (it writes <folder>/reference.wav too), then\n"
            "styletts2say --models <folder> \"Hello\" <folder>/reference.wav out.wav\n"
            "\n"
            "Output line:\n"
            "  samples <count> seconds <audio seconds> wall <seconds>",
        .options = {pathOption("--models", "FOLDER",
                               "the models root holding \"styletts2\" and \"kokoro\" (default: the synthesis cache)"),
                    flagOption("--online", "allow downloading missing models (default: offline)"),
                    flagOption("--ipa", "take <text> as IPA"),
                    numberOption("--alpha", "A", "the predicted style's weight in the acoustic half", 0.0, 1.0),
                    numberOption("--beta", "B", "the predicted style's weight in the prosodic half", 0.0, 1.0),
                    countOption("--seed", "N", "seed of the diffusion noise", 0, 9007199254740992)}};
    return tool;
}

int speak(const CommandLine& line) {
    line.expectPositional({"<text>", "<reference-audio>", "<out.wav>"});
    ModelHub::setOfflineMode(!line.has("--online"));
    const auto started = std::chrono::steady_clock::now();
    StyleTTS2Manager manager(line.text("--models"));
    manager.initialize();
    const std::string& text = line.positional()[0];
    const std::filesystem::path reference = line.positional()[1];
    const auto alpha = static_cast<float>(line.number("--alpha").value_or(StyleTTS2Constants::defaultAlpha));
    const auto beta = static_cast<float>(line.number("--beta").value_or(StyleTTS2Constants::defaultBeta));
    const auto seed = static_cast<uint64_t>(line.count("--seed").value_or(0));
    const std::vector<float> samples = line.has("--ipa") ? manager.synthesizeIpa(text, reference, alpha, beta, seed)
                                                         : manager.synthesize(text, reference, alpha, beta, seed);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    writeWavFile(line.positional()[2], samples, StyleTTS2Constants::sampleRate, true);
    std::printf("samples %zu seconds %.3f wall %.3f\n", samples.size(),
                static_cast<double>(samples.size()) / StyleTTS2Constants::sampleRate, wall);
    return 0;
}

}  // namespace

int main(int argc, char** argv) { return runTool(spec(), argc, argv, speak); }
