// Speaks text with the Kokoro synthesiser into a WAV file, printing the phonemes spoken, and
// writes the tiny Kokoro set to try it on; `kokorosay --help` lists the options.

#include "Sonalith/ModelNames.hpp"
#include "Sonalith/Shared/Download/ModelHub.hpp"
#include "Sonalith/TTS/KokoroAne/Assets/KokoroAneResourceDownloader.hpp"
#include "Sonalith/TTS/KokoroAne/G2P/Mandarin/MandarinG2P.hpp"
#include "Sonalith/TTS/KokoroAne/KokoroAneConstants.hpp"
#include "Sonalith/TTS/KokoroAne/KokoroAneManager.hpp"
#include "Sonalith/TTS/KokoroAne/KokoroAneStage.hpp"
#include "Sonalith/TTS/Shared/TtsCacheDirectory.hpp"
#include "Sonalith/TTS/Shared/VoiceName.hpp"
#include "common/AudioFiles.hpp"
#include "common/CommandLine.hpp"
#include "common/ModelFolders.hpp"
#include "common/ReportLines.hpp"
#include "common/SetWriting.hpp"
#include "common/ToolOptions.hpp"

#if SONALITH_TOOL_WRITES_TINY_SET
#include "Support/KokoroModelSet.hpp"
#endif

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

// This value is shown as the --speed default in the help text and is used when --speed is absent.
constexpr float kDefaultSpeed = 1.0f;  // the manager's own

// Pairs a --language code with the model variant whose folder, voices and default voice serve it.
struct Language {
    std::string code;
    KokoroAneVariant variant;
};

// The language codes and the model set each one speaks with.
const std::vector<Language>& languages() {
    // The order matters: front() is the fallback in languageOf, and listVoices prints languages in
    // this order.
    static const std::vector<Language> table{
        {"en", KokoroAneVariant::english}, {"zh", KokoroAneVariant::mandarin}, {"ja", KokoroAneVariant::japanese}};
    return table;
}

// These codes are the only values languageOption admits for --language.
std::vector<std::string> languageCodes() {
    std::vector<std::string> codes;
    for (const Language& language : languages()) codes.push_back(language.code);
    return codes;
}

const Language& languageOf(const CommandLine& line) {
    // Without --language the tool speaks English.
    const std::string code = line.text("--language").value_or("en");
    for (const Language& language : languages()) {
        if (language.code == code) return language;
    }
    return languages().front();  // unreachable: the command line admits only the codes above
}

// %g keeps the help short: 1.0 prints as "1", not "1.000000".
std::string numberText(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

// Builds "<voice> for en, <voice> for zh, <voice> for ja"; the first entry gets no separator
// because text is still empty then.
std::string defaultVoices() {
    std::string text;
    for (const Language& language : languages()) {
        text += (text.empty() ? "" : ", ") + std::string(language.variant.defaultVoice()) + " for " + language.code;
    }
    return text;
}

// The spec is built once on first use, since it is static, and runTool uses it to parse and
// validate the command line before run sees it.
const ToolSpec& spec() {
    static const ToolSpec tool{
        .name = "kokorosay",
        .usages = {"[options] <text> <out.wav>", "--list [--language CODE] [--models DIR]", "--write-set DIR"},
        .description =
            "Speaks <text> with the Kokoro synthesiser and writes a 24 kHz WAV file (peak-normalised except\n"
            "for Japanese). The --models folder holds \"kokoro-82m-coreml/ANE\", \"ANE-zh\" and \"ANE-ja\" (the\n"
            "models and voices of en, zh and ja) and \"kokoro\" (the English G2P models and lexicon).\n"
            "Japanese has no text front end: give its speech as a phoneme string with --phonemes.\n"
            "Try it without real weights: kokorosay --write-set m, then kokorosay --models m Hello out.wav\n"
            "\n"
            "Output: \"phonemes <phoneme string>\" on standard output (on standard error when <out.wav> is\n"
            "standard output, which then carries the WAV alone); on standard error\n"
            "  tokens <count> frames <count> samples <count> seconds <duration>\n"
            "  stage <name> <milliseconds>",
        .options = {modelsOption("the Kokoro models, \"kokoro-82m-coreml\" and \"kokoro\", as --write-set writes them",
                                 TtsCacheDirectory::modelsPath().string() + ", the synthesis cache"),
                    languageOption("the language of <text>: en English, zh Mandarin, ja Japanese (phonemes only)",
                                   languageCodes(), "en"),
                    withDefault(textOption("--voice", "NAME",
                                           "the voice pack; --list prints those of the set, and with --online any "
                                           "other is fetched by name"),
                                defaultVoices()),
                    withDefault(numberOption("--speed", "S", "speaking rate", 0.25, 4.0), numberText(kDefaultSpeed)),
                    flagOption("--phonemes", "take <text> as a ready phoneme string, of at most 510 characters"),
                    flagOption("--list",
                               "print the voices of the set in --models, a line \"<language> <voice>\" each, and stop"),
                    writeSetOption("(the models of every language, one voice each)"),
                    onlineOption()},
        .takesText = true};
    return tool;
}

// The folder the library reads the models from: --models, else the synthesis cache.
fs::path modelsFolder(const CommandLine& line) {
    // This uses the same cache default that the --models help text names, so the folders the tool
    // checks match those the manager reads.
    return line.text("--models").value_or(TtsCacheDirectory::modelsPath().string());
}

// Each language lives in its own folder, named by its variant's repo, under the models folder.
fs::path variantFolder(const fs::path& models, KokoroAneVariant variant) { return models / variant.repo().folderName(); }

// "kokoro-82m-coreml", the folder of every language's folder.
fs::path languagesFolder(const fs::path& models) {
    // This is derived from the English folder's parent, so it follows whatever folder name the
    // repo gives.
    return variantFolder(models, KokoroAneVariant::english).parent_path();
}

// Where a language's voice packs lie in its folder.
fs::path voiceFolder(const fs::path& models, KokoroAneVariant variant) {
    const fs::path folder = variantFolder(models, variant);
    // Some variants keep their .bin voice packs in a "voices" subfolder and others directly in
    // their folder.
    return variant.useVoicesSubdir() ? folder / "voices" : folder;
}

// How the user gets a set into the folder the tool looked in: the tiny one goes into a folder
// of its own, never into the synthesis cache, where it would pass for the real one.
std::string writeCommand(const CommandLine& line) {
    // When --models was given, the advice names that same folder, passed through shellWord.
    if (const auto models = line.text("--models")) return "kokorosay --write-set " + shellWord(*models);
    // The backticks inside the string split the advice into two commands, steering the tiny set
    // into a folder m rather than the cache.
    return "kokorosay --write-set m` and give `--models m";
}

void requireFiles(const CommandLine& line, const std::string& what, const fs::path& folder,
                  const std::set<std::string>& names) {
    // This throws only when missingNames reports at least one name absent from folder; an empty
    // set of names always passes.
    if (!missingNames(folder, names).empty()) {
        throw std::runtime_error(missingSetAdvice(what, folder, writeCommand(line), true));
    }
}

// "af_heart, am_echo": the voices in `folder`.
std::string voicesIn(const fs::path& folder) { return listText(stemsIn(folder, ".bin"), "no voice"); }

int writeSet(const CommandLine& line) {
    // The options that make sense only for speaking or listing are refused alongside --write-set.
    line.refuseAll({"--models", "--language", "--voice", "--speed", "--phonemes", "--list", "--online"}, "--write-set");
    line.expectPositional({});
    const fs::path folder = *line.text("--write-set");
#if SONALITH_TOOL_WRITES_TINY_SET
    // The callback writes the set and returns the paths it created: the shared languages folder
    // and the English G2P folder.
    writeSetInto(line, [](const fs::path& set) {
        testsupport::writeKokoroModelsFolder(set);
        return std::vector<fs::path>{languagesFolder(set), set / "kokoro"};
    });
    printTryCommand({"kokorosay", "--models", folder.string(), "Hello", "out.wav"});
    return 0;
#else
    // This build has no tiny set to write, so the command fails with an explanation instead of
    // writing an empty folder.
    throw std::runtime_error("cannot write the tiny set into " + folder.string() +
                             ": this build of kokorosay has no tiny set (it was built without the test-support library)");
#endif
}

int listVoices(const CommandLine& line) {
    line.refuseAll({"--voice", "--speed", "--phonemes", "--online"}, "--list");
    line.expectPositional({});
    const fs::path models = modelsFolder(line);
    bool isAnySet = false;
    for (const Language& language : languages()) {
        // With --language, every other language is skipped; without it, each language with a
        // folder is listed.
        if (line.has("--language") && language.code != languageOf(line).code) continue;
        std::error_code ignored;
        // The error_code overload makes an unreadable path count as an absent set rather than
        // throw; languages without a folder are skipped silently.
        if (!fs::is_directory(variantFolder(models, language.variant), ignored)) continue;
        isAnySet = true;
        for (const std::string& voice : stemsIn(voiceFolder(models, language.variant), ".bin")) {
            std::cout << language.code << " " << voice << "\n";
        }
    }
    // An error is raised only when no language had a folder, so a partly installed set still lists
    // what it has.
    if (!isAnySet) {
        const fs::path lookedIn =
            line.has("--language") ? variantFolder(models, languageOf(line).variant) : languagesFolder(models);
        const std::string what = line.has("--language") ? "Kokoro set for " + languageOf(line).code : "Kokoro set";
        throw std::runtime_error(missingSetAdvice(what, lookedIn, writeCommand(line), true));
    }
    return 0;
}

// Offline: the set, the front end the text needs and the voice must be in the folder already.
void requireSet(const CommandLine& line, const Language& language, const std::string& voice, bool isHanziText) {
    const fs::path models = modelsFolder(line);
    const fs::path folder = variantFolder(models, language.variant);
    const std::string what = "Kokoro set for " + language.code;
    // Every language needs the required models of its own repo.
    requireFiles(line, what, folder, ModelNames::getRequiredModelNames(language.variant.repo(), std::nullopt));
    // English text goes through the G2P models in "kokoro"; a phoneme string does not need them.
    if (language.variant == KokoroAneVariant::english && !line.has("--phonemes")) {
        requireFiles(line, "Kokoro English G2P models", models / "kokoro", ModelNames::G2P::requiredModels());
    }
    // The pinyin dictionaries are needed only when Mandarin input is Hanzi text, as decided in
    // speak.
    if (isHanziText) {
        requireFiles(line, "Mandarin pinyin dictionaries", folder / KokoroAneConstants::g2pSubdir,
                     {std::string(KokoroAneConstants::g2pPinyinPhrasesFile),
                      std::string(KokoroAneConstants::g2pPinyinSingleFile)});
    }
    const fs::path voices = voiceFolder(models, language.variant);
    const std::string stored = cleanedVoiceName(voice);
    std::error_code ignored;
    // A name that cleans to nothing is refused before the path is built, so no file named ".bin"
    // is looked up.
    if (stored.empty() || !fs::exists(voices / (stored + ".bin"), ignored)) {
        throw std::runtime_error("voice \"" + voice + "\" is not in " + voices.string() + ", which holds " +
                                 voicesIn(voices) + ": give one of those with --voice, or fetch it with --online");
    }
}

// Online: what is missing is fetched now, showing its progress, so the synthesiser finds it.
void fetchSet(const CommandLine& line, const Language& language, const std::string& voice, bool isHanziText) {
    // given stays empty without --models and is passed on as is to the downloader; models, which
    // has the cache default, only names the folders shown with the progress.
    const std::optional<fs::path> given = line.text("--models");
    const fs::path models = modelsFolder(line);
    const KokoroAneVariant variant = language.variant;
    const fs::path folder = variantFolder(models, variant);
    fetchWithProgress("the Kokoro set for " + language.code, folder, [&](ProgressHandler progress) {
        KokoroAneResourceDownloader::ensureModels(variant, given, std::move(progress));
    });
    if (variant == KokoroAneVariant::english && !line.has("--phonemes")) {
        fetchWithProgress("the Kokoro English G2P models", models / "kokoro", [&](ProgressHandler progress) {
            KokoroAneResourceDownloader::ensureG2PAssets(given, std::move(progress));
        });
    }
    if (isHanziText) {
        fetchWithProgress("the Mandarin pinyin dictionaries", folder / KokoroAneConstants::g2pSubdir,
                          [&](ProgressHandler) { KokoroAneResourceDownloader::ensureMandarinG2P(folder); });
    }
    const fs::path voices = voiceFolder(models, variant);
    try {
        fetchWithProgress("voice " + voice, voices, [&](ProgressHandler) {
            KokoroAneResourceDownloader::ensureVoicePack(voice, folder, variant);
        });
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& error) {
        // A failed voice fetch is extended with the voices already present locally, so the user
        // can pick one of them.
        throw std::runtime_error(std::string(error.what()) + "; the voices there are " + voicesIn(voices));
    }
}

void print(const KokoroAneSynthesisResult& result, const ReportLines& lines) {
    // ReportLines sends this line to standard output, or to standard error when the WAV goes to
    // standard output.
    lines.print("phonemes " + result.phonemes + "\n");
    std::fprintf(stderr, "tokens %lld frames %lld samples %zu seconds %.3f\n", static_cast<long long>(result.encoderTokens),
                 static_cast<long long>(result.acousticFrames), result.samples.size(), result.durationSeconds());
    // The seven timings are listed in stage order, because times is indexed by stage.value(); a
    // new stage needs a matching entry here.
    const double times[] = {result.timings.albert, result.timings.postAlbert, result.timings.alignment,
                            result.timings.prosody, result.timings.noise,      result.timings.vocoder,
                            result.timings.tail};
    for (const KokoroAneStage stage : KokoroAneStage::allCases()) {
        std::fprintf(stderr, "stage %s %.3f\n", std::string(stage.rawValue()).c_str(), times[stage.value()]);
    }
}

// The order matters: the language check and the voice default come first, then fetching or
// checking the files, and only then loading the manager.
int speak(const CommandLine& line) {
    line.expectPositional({"<text>", "<out.wav>"});
    const Language& language = languageOf(line);
    const std::string& text = line.positional()[0];
    // ReportLines is built from the output path so it can tell whether standard output carries the
    // WAV.
    const ReportLines lines(fs::path(line.positional()[1]));
    if (language.variant == KokoroAneVariant::japanese && !line.has("--phonemes")) {
        throw UsageError("--language ja needs --phonemes: Japanese has no text front end, so give <text> as its "
                         "phoneme string (kokorosay --language ja --phonemes PHONEMES out.wav)");
    }
    const std::string voice = line.text("--voice").value_or(std::string(language.variant.defaultVoice()));
    // Mandarin text is routed through the pinyin dictionaries only when it is not a phoneme string
    // and looks like Hanzi.
    const bool isHanziText =
        language.variant == KokoroAneVariant::mandarin && !line.has("--phonemes") && MandarinG2P::looksLikeHanzi(text);
    const bool isOnline = line.has("--online");
    // Offline mode is set before any fetch or load, so without --online nothing is downloaded.
    ModelHub::setOfflineMode(!isOnline);
    if (isOnline) {
        fetchSet(line, language, voice, isHanziText);
    } else {
        requireSet(line, language, voice, isHanziText);
    }
    // The manager gets --models only when it was given; otherwise it reads the synthesis cache,
    // the same folder that requireSet and fetchSet checked.
    KokoroAneManager manager(language.variant, {.directory = line.text("--models")});
    // --speed was already limited to 0.25 to 4.0 by its option, so the float conversion stays in
    // range.
    const auto speed = static_cast<float>(line.number("--speed").value_or(kDefaultSpeed));
    const KokoroAneSynthesisResult result = line.has("--phonemes") ? manager.synthesizeFromPhonemesDetailed(text, voice, speed)
                                                                   : manager.synthesizeDetailed(text, voice, speed);
    // The manager's WAV rule: peak-normalised except for Japanese.
    writeWavFile(line.positional()[1], result.samples, result.sampleRate,
                 language.variant != KokoroAneVariant::japanese);
    print(result, lines);
    return 0;
}

// --write-set is checked before --list, and each handler refuses the options that conflict with
// it.
int run(const CommandLine& line) {
    if (line.has("--write-set")) return writeSet(line);
    if (line.has("--list")) return listVoices(line);
    return speak(line);
}

}  // namespace

// runTool parses argv against spec() and calls run with the parsed command line.
int main(int argc, char** argv) { return runTool(spec(), argc, argv, run); }
