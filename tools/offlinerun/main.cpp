// Transcribes an audio file with one of the offline recognisers (Cohere, Paraformer,
// SenseVoice), and writes their tiny test sets with a demo recording for trying it without real
// weights. `offlinerun --help` lists the commands and options.

#include "Platform/ModelRuntime/ModelConfiguration.hpp"
#include "Sonalith/ASR/Cohere/CohereMelSpectrogram.hpp"
#include "Sonalith/ASR/Cohere/CoherePipeline.hpp"
#include "Sonalith/ASR/Paraformer/ParaformerConfig.hpp"
#include "Sonalith/ASR/Paraformer/ParaformerManager.hpp"
#include "Sonalith/ASR/SenseVoice/SenseVoiceConfig.hpp"
#include "Sonalith/ASR/SenseVoice/SenseVoiceManager.hpp"
#include "Sonalith/Shared/NumberText.hpp"
#include "Support/CohereModelSet.hpp"
#include "Support/OfflineAsrModelSets.hpp"
#include "common/AudioFiles.hpp"
#include "common/CommandLine.hpp"

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace sonalith;
using namespace sonalith::tools;

// Every engine here takes 16 kHz mono.
constexpr double kSampleRateHz = 16000.0;

// Seconds to the hundredth, without trailing zeros: "30.72", "108".
std::string secondsText(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", seconds);
    std::string rounded = text;
    rounded.erase(rounded.find_last_not_of('0') + 1);
    if (rounded.back() == '.') rounded.pop_back();
    return rounded;
}

// The engines' models take a fixed most of audio: the help names it, and a run that cuts a clip
// says so after the transcript.
std::string limitsText() {
    return "Paraformer hears at most the first " + secondsText(ParaformerConfig::maxAudioSeconds) +
           " s of the audio and SenseVoice the first " + secondsText(SenseVoiceConfig::maxAudioSeconds) +
           " s; the rest of a\n"
           "longer recording is not transcribed, and a second line says so:\n"
           "  cut: only the first <seconds> s of <seconds> s were transcribed";
}

const ToolSpec& spec() {
    static const ToolSpec tool{
        .name = "offlinerun",
        .usages = {"cohere [--language CODE] [--variant v2|v1] [--max-new-tokens N] <audio-file> <models-directory>",
                   "paraformer [--precision fp16|int8] <audio-file> <models-directory>",
                   "sensevoice [--precision fp16|int8|fp32] [--language N] [--textnorm N] <audio-file> <models-directory>",
                   "--write-set cohere|paraformer|sensevoice <models-directory>"},
        .description =
            "Prints the transcript of <audio-file> (converted to 16 kHz mono) on one line. The models are read\n"
            "from <models-directory> as they lie there, never downloaded (Cohere: \"cohere_encoder.mlmodelc\", the\n"
            "decoder variant, \"vocab.json\"; the others: their set's bundles and \"vocab.json\"). --write-set writes\n"
            "the tiny set and \"demo.wav\" there and prints the demo's transcript:\n"
            "  offlinerun --write-set paraformer p && offlinerun paraformer p/demo.wav p\n\n" +
            limitsText(),
        .options = {textOption("--language", "CODE|N", "cohere: the language code (default en); sensevoice: the language id"),
                    choiceOption("--variant", "NAME", "cohere: the decoder variant (default v2)", {"v2", "v1"}),
                    countOption("--max-new-tokens", "N", "cohere: the most tokens decoded per chunk", 0, 1024),
                    textOption("--precision", "NAME", "paraformer: fp16 or int8; sensevoice: fp16, int8 or fp32 (default fp16)"),
                    countOption("--textnorm", "N", "sensevoice: the text-normalisation id", 0, 1000000),
                    choiceOption("--write-set", "ENGINE", "write the engine's tiny set and demo.wav",
                                 {"cohere", "paraformer", "sensevoice"})}};
    return tool;
}

template <typename Value>
Value parsedOr(const CommandLine& line, const std::string& option, const std::string& fallback, const std::string& rule,
               std::optional<Value> (*parse)(std::string_view)) {
    const std::string text = line.text(option).value_or(fallback);
    const std::optional<Value> value = parse(text);
    if (!value) throw UsageError(option + " must be " + rule + " (got " + text + ")");
    return *value;
}

// What to print: the transcript, and a line naming the cut when the engine heard only the start.
struct Transcript {
    std::string text;
    std::optional<double> heardSeconds;  // set when the audio was cut to this many seconds
};

Transcript fromOffline(const OfflineTranscription& transcription, double maxAudioSeconds) {
    return {transcription.text, transcription.isTruncated ? std::optional(maxAudioSeconds) : std::nullopt};
}

Transcript runCohere(const CommandLine& line, const std::vector<float>& samples, const fs::path& models) {
    const auto language = parsedOr<CohereAsrConfig::Language>(line, "--language", "en", "a Cohere language code (en, fr, de, ...)",
                                                              [](std::string_view text) { return CohereAsrConfig::Language::fromRawValue(text); });
    const bool isV1 = line.text("--variant") == "v1";
    const auto loaded = CoherePipeline::loadModels(models, models, models,
                                                   isV1 ? CoherePipeline::DecoderVariant::v1 : CoherePipeline::DecoderVariant::v2,
                                                   ml::ComputeUnits::all);
    const CoherePipeline pipeline(std::make_shared<const CohereMelSpectrogram>(CohereMelSpectrogram::Config{}));
    return {pipeline.transcribeLong(samples, loaded, language, static_cast<int>(line.count("--max-new-tokens").value_or(98))).text,
            std::nullopt};
}

Transcript runParaformer(const CommandLine& line, const std::vector<float>& samples, const fs::path& models) {
    const auto precision = parsedOr<ParaformerPrecision>(line, "--precision", "fp16", "one of fp16, int8",
                                                         [](std::string_view text) { return ParaformerPrecision::fromRawValue(text); });
    return fromOffline(ParaformerManager(ParaformerModels::load(models, precision)).transcribeDetailed(samples),
                       ParaformerConfig::maxAudioSeconds);
}

std::optional<int32_t> int32FromText(std::string_view text) {
    const std::optional<int64_t> value = int64FromText(text);
    if (!value || *value < 0 || *value > 1000000) return std::nullopt;
    return static_cast<int32_t>(*value);
}

Transcript runSenseVoice(const CommandLine& line, const std::vector<float>& samples, const fs::path& models) {
    const auto precision = parsedOr<SenseVoiceEncoderPrecision>(
        line, "--precision", "fp16", "one of fp16, int8, fp32",
        [](std::string_view text) { return SenseVoiceEncoderPrecision::fromRawValue(text); });
    const auto language = parsedOr<int32_t>(line, "--language", "0", "a whole number from 0 to 1000000", int32FromText);
    const auto textNorm = static_cast<int32_t>(line.count("--textnorm").value_or(15));
    const SenseVoiceManager manager(SenseVoiceModels::load(models, precision), language, textNorm);
    return fromOffline(manager.transcribeDetailed(samples), SenseVoiceConfig::maxAudioSeconds);
}

int writeSet(const CommandLine& line) {
    line.expectPositional({"<models-directory>"});
    line.refuseAll({"--language", "--variant", "--max-new-tokens", "--precision", "--textnorm"}, "--write-set");
    const std::string engine = *line.text("--write-set");
    const fs::path folder = line.positional()[0];
    if (engine == "cohere") {
        testsupport::writeCohereSet(folder);
        const std::vector<int> codes{1, 2, 3, 4, 5};
        writeWavFile(folder / "demo.wav", testsupport::cohereClip(codes, 48000), 16000, false);
        std::cout << testsupport::cohereTranscript(codes) << "\n";
        return 0;
    }
    engine == "paraformer" ? testsupport::writeParaformerSet(folder) : testsupport::writeSenseVoiceSet(folder);
    writeWavFile(folder / "demo.wav", testsupport::offlineClip(testsupport::paraformerFrames({3, 4, 5, 6})), 16000, false);
    std::cout << "hello world\u4f60\u597d\n";
    return 0;
}

int run(const CommandLine& line) {
    if (line.has("--write-set")) return writeSet(line);
    const std::string engine = line.positional().empty() ? "" : line.positional()[0];
    if (engine != "cohere" && engine != "paraformer" && engine != "sensevoice") {
        throw UsageError(engine.empty() ? "needs an engine: cohere, paraformer or sensevoice"
                                        : "unknown engine \"" + engine + "\" (cohere, paraformer or sensevoice)");
    }
    line.expectPositional({engine, "<audio-file>", "<models-directory>"});
    static const std::map<std::string, std::vector<std::string>> foreignOptions{
        {"cohere", {"--precision", "--textnorm"}},
        {"paraformer", {"--language", "--variant", "--max-new-tokens", "--textnorm"}},
        {"sensevoice", {"--variant", "--max-new-tokens"}}};
    line.refuseAll(foreignOptions.at(engine), engine);
    const std::vector<float> samples = readAudioFile(line.positional()[1], kSampleRateHz);
    const fs::path models = line.positional()[2];
    const Transcript transcript = engine == "cohere"       ? runCohere(line, samples, models)
                                  : engine == "paraformer" ? runParaformer(line, samples, models)
                                                           : runSenseVoice(line, samples, models);
    std::cout << transcript.text << "\n";
    if (transcript.heardSeconds) {
        std::cout << "cut: only the first " << secondsText(*transcript.heardSeconds) << " s of "
                  << secondsText(static_cast<double>(samples.size()) / kSampleRateHz) << " s were transcribed\n";
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) { return runTool(spec(), argc, argv, run); }
