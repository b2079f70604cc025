// Speaks text with the Kokoro synthesiser into a WAV file, printing the phonemes and timings;
// `kokorosay --help` lists the options.

#include "Sonalith/Shared/Download/ModelHub.hpp"
#include "Sonalith/TTS/KokoroAne/KokoroAneManager.hpp"
#include "Sonalith/TTS/KokoroAne/KokoroAneStage.hpp"
#include "common/CommandLine.hpp"
#include "common/AudioFiles.hpp"

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

namespace {

using namespace sonalith;
using namespace sonalith::tools;

std::vector<std::string> variantNames() {
    std::vector<std::string> names;
    for (const KokoroAneVariant variant : KokoroAneVariant::allCases()) names.emplace_back(variant.rawValue());
    return names;
}

const ToolSpec& spec() {
    static const ToolSpec tool{
        .name = "kokorosay",
        .usages = {"[options] <text> <out.wav>"},
        .description =
            "Speaks <text> with the Kokoro synthesiser and writes a 24 kHz WAV file (peak-normalised except\n"
            "for Japanese). The models come from \"kokoro-82m-coreml/<variant folder>\" and the English G2P\n"
            "models and lexicon from \"kokoro\", both under the --models folder.\n"
            "Try it without real weights: kokoroset <folder>, then kokorosay --models <folder> \"Hello\" out.wav\n"
            "\n"
            "Output lines:\n"
            "  phonemes <phoneme string>\n"
            "  tokens <count> frames <count> samples <count> seconds <duration>\n"
            "  stage <name> <milliseconds>",
        .options = {choiceOption("--variant", "NAME", "language variant (default: english)", variantNames()),
                    textOption("--voice", "NAME", "voice pack (default: the variant's default voice)"),
                    numberOption("--speed", "S", "speaking rate", 0.25, 4.0),
                    flagOption("--phonemes", "take <text> as a ready phoneme string"),
                    pathOption("--models", "FOLDER", "the models base folder (default: the synthesis cache)"),
                    flagOption("--online", "allow downloading missing models (default: offline)")}};
    return tool;
}

void print(const KokoroAneSynthesisResult& result) {
    std::cout << "phonemes " << result.phonemes << "\n";
    std::printf("tokens %lld frames %lld samples %zu seconds %.3f\n", static_cast<long long>(result.encoderTokens),
                static_cast<long long>(result.acousticFrames), result.samples.size(), result.durationSeconds());
    const double times[] = {result.timings.albert, result.timings.postAlbert, result.timings.alignment,
                            result.timings.prosody, result.timings.noise,      result.timings.vocoder,
                            result.timings.tail};
    for (const KokoroAneStage stage : KokoroAneStage::allCases()) {
        std::printf("stage %s %.3f\n", std::string(stage.rawValue()).c_str(), times[stage.value()]);
    }
}

int speak(const CommandLine& line) {
    line.expectPositional({"<text>", "<out.wav>"});
    ModelHub::setOfflineMode(!line.has("--online"));
    const KokoroAneVariant variant = *KokoroAneVariant::fromRawValue(line.text("--variant").value_or("english"));
    KokoroAneManager manager(variant, {.directory = line.text("--models")});
    const std::string& text = line.positional()[0];
    const auto voice = line.text("--voice");
    const auto speed = static_cast<float>(line.number("--speed").value_or(1.0));
    const KokoroAneSynthesisResult result = line.has("--phonemes") ? manager.synthesizeFromPhonemesDetailed(text, voice, speed)
                                                                   : manager.synthesizeDetailed(text, voice, speed);
    // The manager's WAV rule: peak-normalised except for Japanese.
    writeWavFile(line.positional()[1], result.samples, result.sampleRate, variant != KokoroAneVariant::japanese);
    print(result);
    return 0;
}

}  // namespace

int main(int argc, char** argv) { return runTool(spec(), argc, argv, speak); }
