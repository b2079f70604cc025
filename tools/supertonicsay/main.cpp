// Speaks text with the Supertonic-3 synthesiser into a WAV file at the set's own sample rate;
// `supertonicsay --help` lists the options.

#include "Sonalith/Shared/Download/ModelHub.hpp"
#include "Sonalith/TTS/Supertonic3/Assets/Supertonic3ResourceDownloader.hpp"
#include "Sonalith/TTS/Supertonic3/Supertonic3Manager.hpp"
#include "Sonalith/TTS/Supertonic3/Supertonic3VoiceStyle.hpp"
#include "common/CommandLine.hpp"
#include "common/AudioFiles.hpp"

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace sonalith;
using namespace sonalith::tools;

std::vector<std::string> voiceNames() {
    std::vector<std::string> names;
    for (const Supertonic3Voice voice : Supertonic3Voice::allCases()) names.emplace_back(voice.rawValue());
    return names;
}

std::vector<std::string> estimatorNames() {
    std::vector<std::string> names;
    for (const char* placement : {"ane-", "dyn-"}) {
        for (const Supertonic3Quantization quantization : Supertonic3Quantization::allCases()) {
            names.push_back(placement + std::string(quantization.rawValue()));
        }
    }
    names.emplace_back("fp16");
    return names;
}

const ToolSpec& spec() {
    static const ToolSpec tool{
        .name = "supertonicsay",
        .usages = {"[options] <text> <out.wav>"},
        .description =
            "Speaks <text> with the Supertonic-3 synthesiser and writes a WAV file at the rate the set's\n"
            "\"tts.json\" gives. Defaults: language \"en\", voice M1, 8 steps, speed 1.05, 0.05 s of silence.\n"
            "Try it without real weights: supertonicset <folder>, then supertonicsay --models <folder> \"Hello\" out.wav\n"
            "\n"
            "Output line:\n"
            "  samples <count> seconds <duration> rate <hertz> wall <seconds>",
        .options = {textOption("--language", "CODE", "language code of the text"),
                    choiceOption("--voice", "NAME", "preset voice", voiceNames()),
                    countOption("--steps", "N", "denoising steps", 0, 1000),
                    numberOption("--speed", "S", "speaking rate", 0.25, 4.0),
                    numberOption("--silence", "SECONDS", "silence between chunks", 0.0, 10.0, "seconds"),
                    choiceOption("--estimator", "NAME", "vector-estimator variant", estimatorNames()),
                    pathOption("--models", "FOLDER", "the cache root holding \"supertonic-3\" (default: the synthesis cache)"),
                    flagOption("--online", "allow downloading missing models (default: offline)")}};
    return tool;
}

Supertonic3VectorEstimator estimatorNamed(const std::optional<std::string>& name) {
    if (!name) return Supertonic3VectorEstimator::defaultOption();
    if (*name == "fp16") return Supertonic3VectorEstimator::fp16Dynamic();
    const Supertonic3Quantization quantization = *Supertonic3Quantization::fromRawValue(name->substr(4));
    return name->starts_with("ane-") ? Supertonic3VectorEstimator::aneBucketed(quantization)
                                     : Supertonic3VectorEstimator::dynamic(quantization);
}

int speak(const CommandLine& line) {
    line.expectPositional({"<text>", "<out.wav>"});
    ModelHub::setOfflineMode(!line.has("--online"));
    const auto started = std::chrono::steady_clock::now();
    const std::optional<std::filesystem::path> models = line.text("--models");
    Supertonic3Manager manager(models, ml::ComputeUnits::all, estimatorNamed(line.text("--estimator")));
    manager.initialize();
    const auto voice = line.text("--voice");
    const Supertonic3VoiceStyle style = Supertonic3ResourceDownloader::loadVoiceStyle(
        voice ? *Supertonic3Voice::fromRawValue(*voice) : Supertonic3Voice::defaultVoice(), models);
    const Supertonic3Audio audio = manager.synthesize(
        line.positional()[0], line.text("--language").value_or("en"), style,
        static_cast<int>(line.count("--steps").value_or(Supertonic3Constants::defaultTotalSteps)),
        static_cast<float>(line.number("--speed").value_or(Supertonic3Constants::defaultSpeed)),
        static_cast<float>(line.number("--silence").value_or(Supertonic3Constants::defaultSilenceDuration)));
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    writeWavFile(line.positional()[1], audio.samples, static_cast<double>(audio.sampleRateHz), true);
    std::printf("samples %zu seconds %.3f rate %lld wall %.3f\n", audio.samples.size(), audio.duration,
                static_cast<long long>(audio.sampleRateHz), wall);
    return 0;
}

}  // namespace

int main(int argc, char** argv) { return runTool(spec(), argc, argv, speak); }
