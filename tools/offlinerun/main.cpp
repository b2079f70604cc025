// Transcribes an audio file with one of the offline recognisers (Cohere, Paraformer,
// SenseVoice), and writes their tiny test sets with a demo recording for trying it without real
// weights. `offlinerun --help` lists the options.

#include "Platform/ModelRuntime/ModelConfiguration.hpp"
#include "Sonalith/ASR/Cohere/CohereMelSpectrogram.hpp"
#include "Sonalith/ASR/Cohere/CoherePipeline.hpp"
#include "Sonalith/ASR/Paraformer/ParaformerConfig.hpp"
#include "Sonalith/ASR/Paraformer/ParaformerManager.hpp"
#include "Sonalith/ASR/Paraformer/ParaformerModels.hpp"
#include "Sonalith/ASR/SenseVoice/SenseVoiceConfig.hpp"
#include "Sonalith/ASR/SenseVoice/SenseVoiceManager.hpp"
#include "Sonalith/ASR/SenseVoice/SenseVoiceModels.hpp"
#include "Sonalith/ModelNames.hpp"
#include "Sonalith/Shared/StringUtils.hpp"
#include "Support/CohereModelSet.hpp"
#include "Support/OfflineAsrModelSets.hpp"
#include "common/AudioFiles.hpp"
#include "common/CommandLine.hpp"
#include "common/SetWriting.hpp"
#include "common/ToolOptions.hpp"

#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <stdexcept>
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
    // Formats with two decimals, then trims the zeros the format adds: 30.70 becomes "30.7". For
    // 108 the steps are "108.00", then "108.", then "108".
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", seconds);
    std::string rounded = text;
    // The search stops at the last character that is not '0'. In "100.00" that is the '.', so the
    // integer's own zeros survive: "100." and then "100".
    rounded.erase(rounded.find_last_not_of('0') + 1);
    if (rounded.back() == '.') rounded.pop_back();
    return rounded;
}

// Every option list in the help and in the usage errors is printed in this comma-separated form.
std::string joined(const std::vector<std::string>& words) { return StringUtils::joined(words, ", "); }

// The codes follow the order of allCases(). The help text uses them, and so does the error for a
// --language value that fromRawValue rejects.
std::vector<std::string> cohereLanguageCodes() {
    std::vector<std::string> codes;
    for (const CohereAsrConfig::Language language : CohereAsrConfig::Language::allCases()) codes.push_back(language.rawValue());
    return codes;
}

// The codes come from the languageIds table in table order, including whatever entry "auto" has.
// The help text and the --language error use them.
std::vector<std::string> senseVoiceLanguageCodes() {
    std::vector<std::string> codes;
    for (const SenseVoiceConfig::LanguageId& language : SenseVoiceConfig::languageIds) codes.emplace_back(language.code);
    return codes;
}

// The engines' models take a fixed most of audio: the help names it, and a run that cuts a clip
// says so after the transcript.
std::string limitsText() {
    // Built from the engines' config constants, so the help always states the limits the library
    // currently applies. The cut line it describes is the one run prints.
    return "Paraformer hears at most the first " + secondsText(ParaformerConfig::maxAudioSeconds) +
           " s of the audio and SenseVoice the first " + secondsText(SenseVoiceConfig::maxAudioSeconds) +
           " s; the rest of a\n"
           "longer recording is not transcribed, and a second line says so:\n"
           "  cut: only the first <seconds> s of <seconds> s were transcribed\n"
           "Cohere hears any length, in 35 s windows 30 s apart, and decodes at most " +
           std::to_string(CohereAsrConfig::maxNewTokens) + " tokens in each (--max-new-tokens):\nits decoder holds " +
           std::to_string(CohereAsrConfig::maxSeqLen) + " positions and the prompt takes " +
           std::to_string(CohereAsrConfig::promptLength) + " of them.";
}

// The spec is built once, on the first call, and kept in a function-local static. The language
// lists and limit numbers are computed at that time.
const ToolSpec& spec() {
    static const ToolSpec tool{
        .name = "offlinerun",
        .usages = {"--engine cohere [--language CODE] [--decoder v2|v1] [--max-new-tokens N] --models DIR <audio-file>",
                   "--engine paraformer [--precision fp16|int8] --models DIR <audio-file>",
                   "--engine sensevoice [--precision fp16|int8|fp32] [--language CODE] [--textnorm N] --models DIR "
                   "<audio-file>",
                   "--engine cohere|paraformer|sensevoice --write-set DIR"},
        .description =
            "Prints the transcript of <audio-file> (converted to 16 kHz mono) on one line. The models are read\n"
            "from --models DIR as they lie there, never downloaded (Cohere: \"cohere_encoder.mlmodelc\", the\n"
            "decoder, \"vocab.json\"; the others: their set's bundles and \"vocab.json\"), the layout --write-set\n"
            "writes. Without real weights:\n"
            "  offlinerun --engine paraformer --write-set m\n"
            "  offlinerun --engine paraformer --models m m/demo.wav\n\n" +
            limitsText(),
        .options = {choiceOption("--engine", "NAME", "the recogniser (required)", {"cohere", "paraformer", "sensevoice"}),
                    modelsOption("the engine's set"),
                    withDefault(textOption("--language", "CODE",
                                           "the language spoken; cohere: one of " + joined(cohereLanguageCodes()) +
                                               "; sensevoice: one of " + joined(senseVoiceLanguageCodes()) +
                                               " (auto: the model finds it)"),
                                "cohere en, sensevoice auto"),
                    withDefault(choiceOption("--decoder", "NAME",
                                             "cohere: the decoder, v2 (a self-attention mask over all positions) or "
                                             "v1 (a mask of the positions seen so far)",
                                             {"v2", "v1"}),
                                "v2"),
                    withDefault(countOption("--max-new-tokens", "N", "cohere: the most tokens decoded per 35 s window", 0,
                                            CohereAsrConfig::maxNewTokens),
                                std::to_string(CohereAsrConfig::maxNewTokens)),
                    withDefault(textOption("--precision", "NAME", "paraformer: fp16 or int8; sensevoice: fp16, int8 or fp32"),
                                "fp16"),
                    withDefault(countOption("--textnorm", "N",
                                            "sensevoice: the text-normalisation id, " +
                                                std::to_string(SenseVoiceConfig::textNormWithItn) +
                                                " with punctuation and inverse text normalisation, " +
                                                std::to_string(SenseVoiceConfig::textNormWithoutItn) + " without",
                                            SenseVoiceConfig::textNormWithItn, SenseVoiceConfig::textNormWithoutItn),
                                std::to_string(SenseVoiceConfig::defaultTextNorm)),
                    writeSetOption("and DIR/demo.wav, a clip it understands")},
        .takesFileNames = true};
    // Returns a reference to the static, so runTool and any later caller share the same spec.
    return tool;
}

// The value of an option the engine reads by its own rules: `parse` gives none for a value
// that is not one of `choices`.
template <typename Value, typename Parse>
Value engineValue(const CommandLine& line, const std::string& option, const std::string& engine, const std::string& fallback,
                  const std::vector<std::string>& choices, Parse parse) {
    // An absent option is replaced by `fallback`, and that text goes through the same parse. A
    // default and an explicit value are therefore checked identically.
    const std::string text = line.text(option).value_or(fallback);
    const std::optional<Value> value = parse(text);
    // `parse` signals rejection with an empty optional. For example, --precision int8 with
    // sensevoice parses, but --precision int4 gives "--precision must be one of fp16, int8, fp32
    // for sensevoice (got int4)".
    if (!value) throw UsageError(option + " must be one of " + joined(choices) + " for " + engine + " (got " + text + ")");
    return *value;
}

// What to print: the transcript, and a line naming the cut when the engine heard only the start.
struct Transcript {
    std::string text;
    std::optional<double> heardSeconds;  // set when the audio was cut to this many seconds
};

// The engines report only whether they truncated. The seconds printed on the cut line are the
// engine's configured maximum, not a measured length.
Transcript fromOffline(const OfflineTranscription& transcription, double maxAudioSeconds) {
    return {transcription.text, transcription.isTruncated ? std::optional(maxAudioSeconds) : std::nullopt};
}

// An engine with the options it was given, checked before any audio is read, and the files it
// reads from the models folder.
struct Recogniser {
    // Holds the parsed options, captured by value, so that it can run after the CommandLine is
    // gone. The models folder is supplied only at call time, after missingFiles has checked it.
    std::function<Transcript(const std::vector<float>& samples, const fs::path& models)> transcribe;
    // These names are checked one by one in missingFiles. The count is also passed to the
    // incomplete-set advice.
    std::vector<std::string> files;  // bundles as "<name>.mlmodelc"
    // Applies only to names ending in ".mlmodelc". Other files, such as "vocab.json", must be
    // present under exactly their listed name.
    bool takesPackages = false;      // a bundle may lie there as "<name>.mlpackage" instead
};

// An offline set's bundles, in the library's load order, and its vocabulary.
std::vector<std::string> offlineSetFiles(const OfflineModelSetDescription& set) {
    // One bundle name per model of the set, turned into ".mlmodelc" names so that missingFiles can
    // also accept a ".mlpackage" sibling.
    std::vector<std::string> files;
    for (const std::string& name : set.modelNames) files.push_back(name + ".mlmodelc");
    // The vocabulary is appended after the bundles and is never offered the package alternative.
    files.emplace_back("vocab.json");
    return files;
}

Recogniser cohereRecogniser(const CommandLine& line) {
    // With no --language, "en" is parsed like any given code.
    const auto language = engineValue<CohereAsrConfig::Language>(
        line, "--language", "cohere", "en", cohereLanguageCodes(),
        [](std::string_view text) { return CohereAsrConfig::Language::fromRawValue(text); });
    // The optional text is compared with "v1", so only an explicit v1 selects it. An absent option
    // and "v2" both give v2.
    const auto decoder = line.text("--decoder") == "v1" ? CoherePipeline::DecoderVariant::v1 : CoherePipeline::DecoderVariant::v2;
    // Without --max-new-tokens, the budget is the full per-window maximum.
    const auto budget = static_cast<int>(line.count("--max-new-tokens").value_or(CohereAsrConfig::maxNewTokens));
    const auto transcribe = [=](const std::vector<float>& samples, const fs::path& models) {
        // The same models folder is passed for each of the three paths loadModels takes. The
        // computation may run on all compute units.
        const auto loaded = CoherePipeline::loadModels(models, models, models, decoder, ml::ComputeUnits::all);
        // A fresh pipeline with the default mel-spectrogram configuration is built for each call.
        const CoherePipeline pipeline(std::make_shared<const CohereMelSpectrogram>(CohereMelSpectrogram::Config{}));
        // Cohere reads audio of any length in windows, so it never reports a cut.
        return Transcript{pipeline.transcribeLong(samples, loaded, language, budget).text, std::nullopt};
    };
    // The decoder's file depends on the chosen variant, so a folder holding only v1's decoder
    // counts as incomplete for v2. takesPackages stays false, so only compiled bundles count.
    return {transcribe,
            {std::string(ModelNames::CohereTranscribe::encoderCompiledFile),
             std::string(CoherePipeline::compiledFileName(decoder)), std::string(ModelNames::CohereTranscribe::vocab)}};
}

Recogniser paraformerRecogniser(const CommandLine& line) {
    const auto precision = engineValue<ParaformerPrecision>(
        line, "--precision", "paraformer", "fp16", {"fp16", "int8"},
        [](std::string_view text) { return ParaformerPrecision::fromRawValue(text); });
    // Loading happens inside the closure, so no model file is touched until run has confirmed that
    // every listed file exists.
    const auto transcribe = [=](const std::vector<float>& samples, const fs::path& models) {
        return fromOffline(ParaformerManager(ParaformerModels::load(models, precision)).transcribeDetailed(samples),
                           ParaformerConfig::maxAudioSeconds);
    };
    // The file list depends on the precision, so fp16 and int8 check different bundles.
    return {transcribe, offlineSetFiles(ParaformerModels::description(precision)), true};
}

Recogniser senseVoiceRecogniser(const CommandLine& line) {
    const auto precision = engineValue<SenseVoiceEncoderPrecision>(
        line, "--precision", "sensevoice", "fp16", {"fp16", "int8", "fp32"},
        [](std::string_view text) { return SenseVoiceEncoderPrecision::fromRawValue(text); });
    // Defaults to "auto". SenseVoiceConfig::languageId returns the numeric id the model takes, or
    // none for an unknown code.
    const auto language = engineValue<int32_t>(line, "--language", "sensevoice", "auto", senseVoiceLanguageCodes(),
                                               SenseVoiceConfig::languageId);
    // The value is limited by countOption to the two text-normalisation ids. Without it, the
    // library default is used.
    const auto textNorm = static_cast<int32_t>(line.count("--textnorm").value_or(SenseVoiceConfig::defaultTextNorm));
    const auto transcribe = [=](const std::vector<float>& samples, const fs::path& models) {
        // The manager is built with the language id and text-normalisation id fixed for the whole
        // file.
        const SenseVoiceManager manager(SenseVoiceModels::load(models, precision), language, textNorm);
        return fromOffline(manager.transcribeDetailed(samples), SenseVoiceConfig::maxAudioSeconds);
    };
    return {transcribe, offlineSetFiles(SenseVoiceModels::description(precision)), true};
}

std::string engineOf(const CommandLine& line) {
    const std::optional<std::string> engine = line.text("--engine");
    // Both running and --write-set need the engine, so it is demanded before anything else.
    if (!engine) throw UsageError("needs --engine NAME, the recogniser: cohere, paraformer or sensevoice");
    return *engine;
}

int writeSet(const CommandLine& line, const std::string& engine) {
    // Writing a set takes no audio file, so any positional argument is a usage error.
    line.expectPositional({});
    // Options that only affect a run are refused here rather than silently ignored.
    line.refuseAll({"--models", "--language", "--decoder", "--max-new-tokens", "--precision", "--textnorm"}, "--write-set");
    // run calls this only after seeing --write-set, which is why the optional is dereferenced
    // directly.
    const fs::path folder = *line.text("--write-set");
    // The engines' sets share names (vocab.json): what the folder holds of them is refused once written.
    writeSetInto(line, [&](const fs::path& set) {
        // Any engine other than cohere or paraformer writes the SenseVoice set.
        std::vector<fs::path> written = engine == "cohere"       ? testsupport::writeCohereSet(set)
                                        : engine == "paraformer" ? testsupport::writeParaformerSet(set)
                                                                 : testsupport::writeSenseVoiceSet(set);
        // Cohere's demo reads "one two three four five"; the others' "hello world你好".
        const fs::path demo = set / "demo.wav";
        if (engine == "cohere") {
            // Cohere's tiny set gets its own clip built from word codes 1 to 5. It is written as a
            // 16 kHz WAV, the rate readAudioFile converts to.
            writeWavFile(demo, testsupport::cohereClip({1, 2, 3, 4, 5}, 48000), kSampleRateHz, false);
        } else {
            // Paraformer and SenseVoice share this clip, since both sets hear it as the same
            // phrase.
            writeWavFile(demo, testsupport::offlineClip(testsupport::paraformerFrames({3, 4, 5, 6})), kSampleRateHz, false);
        }
        // The demo is returned with the set's files, so writeSetInto handles it like the other
        // files it wrote.
        written.push_back(demo);
        return written;
    });
    // The printed command points at the folder as the user gave it and at the demo inside it.
    printTryCommand({"offlinerun", "--engine", engine, "--models", folder.string(), (folder / "demo.wav").string()});
    return 0;
}

// The files of the engine's set that are not in `folder`, refused before any model loads: the
// engines' own refusals name only the first file they miss, and neither the folder nor a way out.
std::vector<std::string> missingFiles(const Recogniser& recogniser, const fs::path& folder) {
    std::vector<std::string> missing;
    // A filesystem error during the check is treated as the file being absent.
    std::error_code ignored;
    for (const std::string& name : recogniser.files) {
        const fs::path path = folder / name;
        // For example, when "Encoder.mlmodelc" is absent but "Encoder.mlpackage" is present, the
        // name is not reported for Paraformer or SenseVoice. For Cohere it is.
        const bool isPackaged = recogniser.takesPackages && path.extension() == ".mlmodelc" &&
                                fs::exists(fs::path(path).replace_extension(".mlpackage"), ignored);
        if (!fs::exists(path, ignored) && !isPackaged) missing.push_back(name);
    }
    return missing;
}

int run(const CommandLine& line) {
    const std::string engine = engineOf(line);
    // --write-set is handled before the per-engine refusals, because writeSet refuses run options
    // with its own message.
    if (line.has("--write-set")) return writeSet(line, engine);
    // Lists, for each engine, the options that belong only to the other engines. Giving one is
    // refused rather than ignored.
    static const std::map<std::string, std::vector<std::string>> foreignOptions{
        {"cohere", {"--precision", "--textnorm"}},
        {"paraformer", {"--language", "--decoder", "--max-new-tokens", "--textnorm"}},
        {"sensevoice", {"--decoder", "--max-new-tokens"}}};
    line.refuseAll(foreignOptions.at(engine), engine);
    // When --models is missing, the error suggests the --write-set command for this engine.
    const fs::path models = requiredModelsFolder(line, "offlinerun --engine " + engine + " --write-set DIR");
    line.expectPositional({"<audio-file>"});
    // The recogniser is built before the audio is read, so a bad option value fails before any
    // file is opened.
    const Recogniser recognise = engine == "cohere"       ? cohereRecogniser(line)
                                 : engine == "paraformer" ? paraformerRecogniser(line)
                                                          : senseVoiceRecogniser(line);
    // The audio is converted to 16 kHz mono, the rate every engine here takes.
    const std::vector<float> samples = readAudioFile(line.positional()[0], kSampleRateHz);
    // All missing names are reported together, along with how many files the set has in total.
    if (const std::vector<std::string> missing = missingFiles(recognise, models); !missing.empty()) {
        throw std::runtime_error(incompleteSetAdvice(engine + " set", missing, recognise.files.size(), models,
                                                     "offlinerun --engine " + engine + " --write-set " + models.string(),
                                                     false));
    }
    const Transcript transcript = recognise.transcribe(samples, models);
    std::cout << transcript.text << "\n";
    // The full length comes from the sample count. For example, 640000 samples at 16 kHz print as
    // "40".
    if (transcript.heardSeconds) {
        std::cout << "cut: only the first " << secondsText(*transcript.heardSeconds) << " s of "
                  << secondsText(static_cast<double>(samples.size()) / kSampleRateHz) << " s were transcribed\n";
    }
    return 0;
}

}  // namespace

// runTool handles --help and option parsing, then calls run with the parsed line.
int main(int argc, char** argv) { return runTool(spec(), argc, argv, run); }
