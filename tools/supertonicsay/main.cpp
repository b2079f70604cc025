// Speaks text with the Supertonic-3 synthesiser into a WAV file at the set's own sample rate,
// and writes the tiny Supertonic-3 set to try it on; `supertonicsay --help` lists the options.

#include "Sonalith/ModelNames.hpp"
#include "Sonalith/Repo.hpp"
#include "Sonalith/Shared/Download/ModelHub.hpp"
#include "Sonalith/TTS/Shared/TtsCacheDirectory.hpp"
#include "Sonalith/TTS/Supertonic3/Assets/Supertonic3ResourceDownloader.hpp"
#include "Sonalith/TTS/Supertonic3/Supertonic3Manager.hpp"
#include "Sonalith/TTS/Supertonic3/Supertonic3VoiceStyle.hpp"
#include "common/AudioFiles.hpp"
#include "common/CommandLine.hpp"
#include "common/ModelFolders.hpp"
#include "common/SetWriting.hpp"
#include "common/ToolOptions.hpp"

#if SONALITH_TOOL_WRITES_TINY_SET
#include "Support/Supertonic3ModelSet.hpp"
#endif

#include <chrono>
#include <cstdio>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace sonalith;
using namespace sonalith::tools;

// The estimator builds by name: "ane-<q>" and "dyn-<q>" as the downloader names them, "fp16" for
// the one it has no name for.
std::string estimatorName(const Supertonic3VectorEstimator& estimator) { return estimator.downloadVariant().value_or("fp16"); }

// Derived from the library's default estimator through estimatorName. The help therefore shows the
// default under the same name that estimatorNamed parses back.
const std::string kDefaultEstimator = estimatorName(Supertonic3VectorEstimator::defaultOption());

std::vector<std::string> voiceNames() {
    std::vector<std::string> names;
    // The raw value of every voice becomes a --voice choice, which is what lets speak dereference
    // fromRawValue without a check.
    for (const Supertonic3Voice voice : Supertonic3Voice::allCases()) names.emplace_back(voice.rawValue());
    return names;
}

std::vector<std::string> languageCodes() {
    // The library's language codes are copied into strings for the --language choices.
    return {Supertonic3Constants::availableLanguages.begin(), Supertonic3Constants::availableLanguages.end()};
}

std::vector<std::string> estimatorNames() {
    std::vector<std::string> names;
    // Both prefixes are four characters long, which is why estimatorNamed strips them with
    // substr(4).
    for (const char* placement : {"ane-", "dyn-"}) {
        for (const Supertonic3Quantization quantization : Supertonic3Quantization::allCases()) {
            // With N quantizations this yields 2N+1 names: N with "ane-", N with "dyn-", then
            // fp16.
            names.push_back(placement + std::string(quantization.rawValue()));
        }
    }
    names.emplace_back("fp16");
    return names;
}

std::string numberText(double value) {
    char text[32];
    // The %g format prints a default of 1.0 as "1" and 0.3 as "0.3", without to_string's trailing
    // zeros.
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

const ToolSpec& spec() {
    // Built once and kept. The choice lists come from voiceNames, languageCodes and
    // estimatorNames, so only names that speak can turn back into values reach it.
    static const ToolSpec tool{
        .name = "supertonicsay",
        .usages = {"[options] <text> <out.wav>", "--write-set DIR"},
        .description =
            "Speaks <text> with the Supertonic-3 synthesiser and writes a WAV file at the rate the set's\n"
            "\"tts.json\" gives. The --models folder holds \"supertonic-3\" (the models and, in \"voice_styles\",\n"
            "the voices).\n"
            "Try it without real weights: supertonicsay --write-set m, then supertonicsay --models m Hello out.wav\n"
            "\n"
            "Output, on standard error:\n"
            "  samples <count> seconds <duration> rate <hertz> wall <seconds>",
        .options = {modelsOption("\"supertonic-3\", as --write-set writes it",
                                 TtsCacheDirectory::modelsPath().string() + ", the synthesis cache"),
                    languageOption("the language of <text>", languageCodes(), "en"),
                    withDefault(choiceOption("--voice", "NAME", "the preset voice", voiceNames()),
                                std::string(Supertonic3Voice::defaultVoice().rawValue())),
                    withDefault(countOption("--steps", "N", "denoising steps", 0, 1000),
                                std::to_string(Supertonic3Constants::defaultTotalSteps)),
                    withDefault(numberOption("--speed", "S", "speaking rate", 0.25, 4.0),
                                numberText(Supertonic3Constants::defaultSpeed)),
                    withDefault(numberOption("--silence", "SECONDS", "silence between chunks", 0.0, 10.0, "seconds"),
                                numberText(Supertonic3Constants::defaultSilenceDuration)),
                    withDefault(choiceOption("--estimator", "NAME",
                                             "which build of the vector estimator runs: ane-<q> the fixed-length "
                                             "builds (128, 256 and 512 latent frames, each loaded when first needed), "
                                             "dyn-<q> one build for any length, fp16 the unquantised one; <q> is the "
                                             "weight precision. Every build runs on the CPU here: they differ in the "
                                             "model files they load and fetch and in their weights' precision",
                                             estimatorNames()),
                                kDefaultEstimator),
                    writeSetOption("(every estimator build and the ten voices)"), onlineOption()},
        .takesText = true};
    return tool;
}

Supertonic3VectorEstimator estimatorNamed(const std::string& name) {
    // "fp16" is the one name with no download variant. Every other choice is a four-character
    // placement prefix followed by a quantization.
    if (name == "fp16") return Supertonic3VectorEstimator::fp16Dynamic();
    // For example, "dyn-X" gives substr(4) = "X". The dereference relies on the choice option
    // admitting only names built by estimatorNames.
    const Supertonic3Quantization quantization = *Supertonic3Quantization::fromRawValue(name.substr(4));
    return name.starts_with("ane-") ? Supertonic3VectorEstimator::aneBucketed(quantization)
                                    : Supertonic3VectorEstimator::dynamic(quantization);
}

// The folder the library reads the set from: "supertonic-3" in --models, else in the synthesis cache.
fs::path setFolder(const CommandLine& line) {
    // The set lives in the repository's folder under --models, or under the cache when no folder
    // is given. speak passes the raw optional so the library applies the same fallback.
    const fs::path models = line.text("--models").value_or(TtsCacheDirectory::modelsPath().string());
    return models / Repo(Repo::supertonic3).folderName();
}

// How the user gets a set into the folder the tool looked in: the tiny one goes into a folder
// of its own, never into the synthesis cache, where it would pass for the real one.
std::string writeCommand(const CommandLine& line) {
    // An explicit folder is passed through shellWord so the command can be pasted as it stands.
    if (const auto models = line.text("--models")) return "supertonicsay --write-set " + shellWord(*models);
    // With no --models, the advice names a new folder m and asks for --models m too.
    return "supertonicsay --write-set m` and give `--models m";
}

int writeSet(const CommandLine& line) {
    // All speaking options are refused next to --write-set.
    line.refuseAll({"--models", "--language", "--voice", "--steps", "--speed", "--silence", "--estimator", "--online"},
                   "--write-set");
    line.expectPositional({});
    const fs::path folder = *line.text("--write-set");
#if SONALITH_TOOL_WRITES_TINY_SET
    const fs::path repository = Repo(Repo::supertonic3).folderName();
    // One repository folder holds everything the tiny set writes, including, per the option text,
    // every estimator build and the voices.
    writeSetInto(line, [&](const fs::path& set) {
        testsupport::writeSupertonic3Repository(set / repository);
        return std::vector<fs::path>{set / repository};
    });
    printTryCommand({"supertonicsay", "--models", folder.string(), "Hello", "out.wav"});
    return 0;
#else
    throw std::runtime_error("cannot write the tiny set into " + folder.string() +
                             ": this build of supertonicsay has no tiny set (it was built without the test-support "
                             "library)");
#endif
}

// Offline: the estimator's models and the voice must be in the folder already.
void requireSet(const CommandLine& line, const Supertonic3VectorEstimator& estimator, Supertonic3Voice voice) {
    const fs::path folder = setFolder(line);
    // The required files depend on the estimator's download variant. A set holding one build's
    // files can therefore still fail for another build.
    if (!missingNames(folder, ModelNames::Supertonic3::requiredFiles(estimator.downloadVariant())).empty()) {
        // The estimator is named the way the user gave it, or by its default name.
        const std::string what = "Supertonic-3 set with the " + line.text("--estimator").value_or(kDefaultEstimator) +
                                 " estimator";
        throw std::runtime_error(missingSetAdvice(what, folder, writeCommand(line), true));
    }
    // The error_code overload keeps exists from throwing, so a folder that cannot be read counts
    // as a missing voice.
    std::error_code ignored;
    if (!fs::exists(folder / voice.fileName(), ignored)) {
        // The voices folder is the one holding the voice's file. Its .json stems are listed as the
        // voices that can be chosen, or "no voice" when it holds none.
        const fs::path voices = (folder / voice.fileName()).parent_path();
        throw std::runtime_error("voice " + std::string(voice.rawValue()) + " is not in " + voices.string() +
                                 ", which holds " + listText(stemsIn(voices, ".json"), "no voice") +
                                 ": give one of those with --voice, or fetch it with --online");
    }
}

// Online: what is missing is fetched now, showing its progress, so the synthesiser finds it.
void fetchSet(const CommandLine& line, const Supertonic3VectorEstimator& estimator, Supertonic3Voice voice) {
    const std::optional<fs::path> given = line.text("--models");
    const fs::path folder = setFolder(line);
    fetchWithProgress("the Supertonic-3 set", folder, [&](ProgressHandler progress) {
        // Only the files for the chosen estimator's variant are ensured, and then the one voice,
        // each with its own progress display.
        Supertonic3ResourceDownloader::ensureModels(given, estimator.downloadVariant(), std::move(progress));
    });
    fetchWithProgress("voice " + std::string(voice.rawValue()), (folder / voice.fileName()).parent_path(),
                      [&](ProgressHandler progress) {
                          Supertonic3ResourceDownloader::downloadVoiceStyle(voice, given, std::move(progress));
                      });
}

int speak(const CommandLine& line) {
    line.expectPositional({"<text>", "<out.wav>"});
    // The estimator is resolved before the checks, because the files they require depend on it.
    const Supertonic3VectorEstimator estimator = estimatorNamed(line.text("--estimator").value_or(kDefaultEstimator));
    const auto voiceName = line.text("--voice");
    // The dereference relies on --voice admitting only the names from voiceNames.
    const Supertonic3Voice voice = voiceName ? *Supertonic3Voice::fromRawValue(*voiceName) : Supertonic3Voice::defaultVoice();
    const bool isOnline = line.has("--online");
    // Offline mode is set before any check or load, so without --online nothing is fetched.
    ModelHub::setOfflineMode(!isOnline);
    if (isOnline) {
        fetchSet(line, estimator, voice);
    } else {
        requireSet(line, estimator, voice);
    }
    // The clock starts after the set is checked or fetched. wall covers initialisation, loading
    // the voice style and synthesis, but not the WAV write.
    const auto started = std::chrono::steady_clock::now();
    const std::optional<fs::path> models = line.text("--models");
    Supertonic3Manager manager(models, ml::ComputeUnits::all, estimator);
    manager.initialize();
    // The style is read from the same --models value the manager was given, so it comes from the
    // folder that was just checked.
    const Supertonic3VoiceStyle style = Supertonic3ResourceDownloader::loadVoiceStyle(voice, models);
    // Steps are cast to int and speed and silence to float; each falls back to the defaults that
    // the help shows.
    const Supertonic3Audio audio = manager.synthesize(
        line.positional()[0], line.text("--language").value_or("en"), style,
        static_cast<int>(line.count("--steps").value_or(Supertonic3Constants::defaultTotalSteps)),
        static_cast<float>(line.number("--speed").value_or(Supertonic3Constants::defaultSpeed)),
        static_cast<float>(line.number("--silence").value_or(Supertonic3Constants::defaultSilenceDuration)));
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // The rate comes from the synthesised audio, not from a constant, so the WAV matches whatever
    // rate the set gives.
    writeWavFile(line.positional()[1], audio.samples, static_cast<double>(audio.sampleRateHz), true);
    // The seconds field prints the duration that the synthesiser reports; it is not computed here
    // from the sample count.
    std::fprintf(stderr, "samples %zu seconds %.3f rate %lld wall %.3f\n", audio.samples.size(), audio.duration,
                 static_cast<long long>(audio.sampleRateHz), wall);
    return 0;
}

// Any invocation without --write-set is a request to speak.
int run(const CommandLine& line) { return line.has("--write-set") ? writeSet(line) : speak(line); }

}  // namespace

int main(int argc, char** argv) { return runTool(spec(), argc, argv, run); }
