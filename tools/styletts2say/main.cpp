// Speaks English text (or IPA) in the style of a reference recording with the StyleTTS2
// synthesiser, into a 24 kHz WAV file, and writes the tiny StyleTTS2 set to try it on;
// `styletts2say --help` lists the options.

#include "Sonalith/ModelNames.hpp"
#include "Sonalith/Repo.hpp"
#include "Sonalith/Shared/Download/ModelHub.hpp"
#include "Sonalith/TTS/Shared/LexiconAssetCache.hpp"
#include "Sonalith/TTS/Shared/TtsCacheDirectory.hpp"
#include "Sonalith/TTS/StyleTTS2/Assets/StyleTTS2ResourceDownloader.hpp"
#include "Sonalith/TTS/StyleTTS2/StyleTTS2Manager.hpp"
#include "common/AudioFiles.hpp"
#include "common/CommandLine.hpp"
#include "common/ModelFolders.hpp"
#include "common/SetWriting.hpp"
#include "common/ToolOptions.hpp"

#if SONALITH_TOOL_WRITES_TINY_SET
#include "Support/StyleTTS2ModelSet.hpp"
#endif

#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace sonalith;
using namespace sonalith::tools;

// The folder of the English G2P models and lexicon, shared with Kokoro.
constexpr const char* kFrontEndFolder = "kokoro";

// The %g format drops trailing zeros, so a default such as 0.3f shows in the help as "0.3" and not
// as std::to_string's "0.300000".
std::string numberText(float value) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", static_cast<double>(value));
    return text;
}

const ToolSpec& spec() {
    // Built once, on the first call, and kept for the rest of the run. The help text and the
    // parser both read this table. The default texts here come from the same StyleTTS2Constants
    // values that speak falls back to when an option is absent.
    static const ToolSpec tool{
        .name = "styletts2say",
        .usages = {"[options] <text> <reference-audio> <out.wav>", "--write-set DIR"},
        .description =
            "Speaks English <text> in the style of <reference-audio> (any audio file) with the StyleTTS2\n"
            "synthesiser and writes a 24 kHz WAV file. It speaks English only, and has no voices: the\n"
            "reference recording gives the voice. The --models folder holds \"styletts2\" (the models) and\n"
            "\"kokoro\" (the English G2P models and lexicon).\n"
            "Try it without real weights: styletts2say --write-set m, then\n"
            "styletts2say --models m Hello m/reference.wav out.wav\n"
            "\n"
            "Output, on standard error:\n"
            "  samples <count> seconds <audio seconds> wall <seconds>",
        .options = {modelsOption("\"styletts2\" and \"kokoro\", as --write-set writes them",
                                 TtsCacheDirectory::modelsPath().string() + ", the synthesis cache"),
                    flagOption("--phonemes", "take <text> as a ready phoneme string, in IPA, of at most " +
                                                 std::to_string(StyleTTS2Constants::maxPhonemeChunkChars) +
                                                 " characters"),
                    withDefault(numberOption("--alpha", "A", "the predicted style's weight in the acoustic half", 0.0, 1.0),
                                numberText(StyleTTS2Constants::defaultAlpha)),
                    withDefault(numberOption("--beta", "B", "the predicted style's weight in the prosodic half", 0.0, 1.0),
                                numberText(StyleTTS2Constants::defaultBeta)),
                    withDefault(countOption("--seed", "N", "seed of the diffusion noise", 0, 9007199254740992), "0"),
                    writeSetOption("(with reference.wav, a recording to take the style from)"), onlineOption()},
        .takesText = true};
    return tool;
}

// The folder the library reads the models from: --models, else the synthesis cache.
fs::path modelsFolder(const CommandLine& line) {
    // speak hands the manager the raw --models value. requireSet and fetchSet must therefore
    // resolve the same fallback, or they would check one folder while the synthesiser reads
    // another.
    return line.text("--models").value_or(TtsCacheDirectory::modelsPath().string());
}

// How the user gets a set into the folder the tool looked in: the tiny one goes into a folder
// of its own, never into the synthesis cache, where it would pass for the real one.
std::string writeCommand(const CommandLine& line) {
    // An explicit folder is passed through shellWord, so the advice can be pasted into a shell as
    // it stands.
    if (const auto models = line.text("--models")) return "styletts2say --write-set " + shellWord(*models);
    // With no --models, the advice points at a new folder m and also asks for --models m, so the
    // tiny set never lands in the cache.
    return "styletts2say --write-set m` and give `--models m";
}

// Half a second of a 220 Hz tone at 24 kHz.
[[maybe_unused]] std::vector<float> referenceTone() {
    // 12000 samples at 24000 Hz make the half second. The function is only called when the tiny
    // set is built in, which is why it is marked maybe_unused.
    std::vector<float> samples(12000);
    // 0.0576 is about 2π·220/24000 radians per sample, giving 220 Hz at 24 kHz. An amplitude of
    // 0.3 keeps the tone well below full scale.
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = 0.3f * std::sin(0.0576f * static_cast<float>(i));
    return samples;
}

int writeSet(const CommandLine& line) {
    // Every option of the speaking mode is refused next to --write-set, and no positional argument
    // is allowed.
    line.refuseAll({"--models", "--phonemes", "--alpha", "--beta", "--seed", "--online"}, "--write-set");
    line.expectPositional({});
    // run calls this only when --write-set is present, so the dereference has a value.
    const fs::path folder = *line.text("--write-set");
#if SONALITH_TOOL_WRITES_TINY_SET
    // The same Repo folder name that requireSet and fetchSet look in, so the written set is found
    // by a later run with --models.
    const fs::path models = Repo(Repo::styletts2).folderName();
    writeSetInto(line, [&](const fs::path& set) {
        testsupport::writeStyleTTS2Models(set / models);
        // The front end goes into "kokoro", the folder that requireSet checks for the G2P models
        // and lexicon.
        testsupport::writeStyleTTS2KokoroAssets(set / kFrontEndFolder);
        // The reference is written at the synthesiser's own rate, so the try command below can use
        // it directly.
        writeWavFile(set / "reference.wav", referenceTone(), StyleTTS2Constants::sampleRate, false);
        // The lambda returns the three paths it created under the folder it was handed.
        return std::vector<fs::path>{set / models, set / kFrontEndFolder, set / "reference.wav"};
    });
    printTryCommand(
        {"styletts2say", "--models", folder.string(), "Hello", (folder / "reference.wav").string(), "out.wav"});
    return 0;
#else
    // Without the test-support library, --write-set is still accepted and checked, but it ends
    // here with this error.
    throw std::runtime_error("cannot write the tiny set into " + folder.string() +
                             ": this build of styletts2say has no tiny set (it was built without the test-support "
                             "library)");
#endif
}

// Offline: the models, the G2P models and the lexicon must be in the folder already.
void requireSet(const CommandLine& line) {
    const fs::path models = modelsFolder(line);
    // Any missing name in a folder stops the run with advice that includes the write command. The
    // model set is checked first, so it is the one reported when both are missing.
    const auto require = [&](const std::string& what, const fs::path& folder, const std::set<std::string>& names) {
        if (!missingNames(folder, names).empty()) {
            throw std::runtime_error(missingSetAdvice(what, folder, writeCommand(line), true));
        }
    };
    require("StyleTTS2 set", models / Repo(Repo::styletts2).folderName(), ModelNames::StyleTTS2::requiredModels());
    // The front end needs the G2P models and the lexicon file, so the lexicon's name joins the G2P
    // set before the check.
    std::set<std::string> frontEnd = ModelNames::G2P::requiredModels();
    frontEnd.insert(LexiconAssetCache::fileName);
    require("English G2P models and lexicon", models / kFrontEndFolder, frontEnd);
}

// Online: what is missing is fetched now, showing its progress, so the synthesiser finds it.
void fetchSet(const CommandLine& line) {
    // given keeps the raw optional for the downloader, while models is only used to name the
    // folder whose progress is shown.
    const std::optional<fs::path> given = line.text("--models");
    const fs::path models = modelsFolder(line);
    fetchWithProgress("the StyleTTS2 set", models / Repo(Repo::styletts2).folderName(), [&](ProgressHandler progress) {
        StyleTTS2ResourceDownloader::ensureDefaultModels(given, std::move(progress));
    });
    fetchWithProgress("the English G2P models and lexicon", models / kFrontEndFolder, [&](ProgressHandler progress) {
        StyleTTS2ResourceDownloader::ensureG2PAssets(given, std::move(progress));
        // The lexicon cache is fetched after the G2P models, within the same progress step, and
        // takes no progress handler.
        StyleTTS2ResourceDownloader::ensureLexiconCache(given);
    });
}

int speak(const CommandLine& line) {
    line.expectPositional({"<text>", "<reference-audio>", "<out.wav>"});
    const bool isOnline = line.has("--online");
    // Offline mode is set before any check or initialisation, so without --online the library
    // reads only what is already on disk.
    ModelHub::setOfflineMode(!isOnline);
    if (isOnline) {
        fetchSet(line);
    } else {
        requireSet(line);
    }
    // The clock starts after the set is checked or fetched. wall therefore covers initialisation
    // and synthesis but excludes downloads and the WAV write.
    const auto started = std::chrono::steady_clock::now();
    StyleTTS2Manager manager(line.text("--models"));
    manager.initialize();
    const std::string& text = line.positional()[0];
    const fs::path reference = line.positional()[1];
    // These are the same defaults that spec shows in the help.
    const auto alpha = static_cast<float>(line.number("--alpha").value_or(StyleTTS2Constants::defaultAlpha));
    const auto beta = static_cast<float>(line.number("--beta").value_or(StyleTTS2Constants::defaultBeta));
    const auto seed = static_cast<uint64_t>(line.count("--seed").value_or(0));
    // With --phonemes the text goes straight to the IPA path, and the G2P step is skipped.
    const std::vector<float> samples = line.has("--phonemes") ? manager.synthesizeIpa(text, reference, alpha, beta, seed)
                                                         : manager.synthesize(text, reference, alpha, beta, seed);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    writeWavFile(line.positional()[2], samples, StyleTTS2Constants::sampleRate, true);
    // The audio length is samples over the rate; for example, 36000 samples at 24 kHz print as
    // seconds 1.500.
    std::fprintf(stderr, "samples %zu seconds %.3f wall %.3f\n", samples.size(),
                 static_cast<double>(samples.size()) / StyleTTS2Constants::sampleRate, wall);
    return 0;
}

// Any invocation without --write-set is a request to speak.
int run(const CommandLine& line) { return line.has("--write-set") ? writeSet(line) : speak(line); }

}  // namespace

int main(int argc, char** argv) { return runTool(spec(), argc, argv, run); }
