// Speaks text with the Pocket TTS synthesiser into a WAV file, frame by frame, and writes the
// tiny Pocket TTS pack to try it on; `pocketsay --help` lists the options. The WAV file is
// written only once the whole text is spoken, and atomically.

#include "Sonalith/ModelNames.hpp"
#include "Sonalith/Shared/Download/ModelHub.hpp"
#include "Sonalith/TTS/PocketTTS/Assets/PocketTtsConstantsLoader.hpp"
#include "Sonalith/TTS/PocketTTS/Assets/PocketTtsResourceDownloader.hpp"
#include "Sonalith/TTS/PocketTTS/PocketTtsManager.hpp"
#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsSession.hpp"
#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsSynthesizer.hpp"
#include "Sonalith/TTS/Shared/TtsCacheDirectory.hpp"
#include "common/AudioFiles.hpp"
#include "common/CommandLine.hpp"
#include "common/ModelFolders.hpp"
#include "common/SetWriting.hpp"
#include "common/ToolOptions.hpp"

#if SONALITH_TOOL_WRITES_TINY_SET
#include "Support/PocketTtsModelSet.hpp"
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

// WAV output is written at this rate, and the summary line converts sample counts to seconds with
// it.
constexpr double kSampleRateHz = 24000.0;
// The one language pack this tool speaks with.
constexpr PocketTtsLanguage kLanguage = PocketTtsLanguage::english;

// "%g" drops trailing zeros, so a temperature of 0.70 shows as "0.7" in the help's default.
std::string numberText(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

// The --seed range stops at 2^53, the largest range in which every integer is exactly
// representable as a double.
const ToolSpec& spec() {
    static const ToolSpec tool{
        .name = "pocketsay",
        .usages = {"[options] <text> <out.wav>", "--list [--models DIR]", "--write-set DIR"},
        .description =
            "Speaks English <text> with the Pocket TTS synthesiser through a session and writes a 24 kHz WAV\n"
            "file. The --models folder holds \"Models/pocket-tts/v2.1/english\" (the models and, in\n"
            "\"constants_bin\", the voices) and \"Models/pocket-tts/mimi_encoderv2.mlmodelc\".\n"
            "Try it without real weights: pocketsay --write-set m, then pocketsay --models m Hello out.wav\n"
            "\n"
            "Output, on standard error:\n"
            "  frame <utterance> <chunk>/<chunks> <frame index> <milliseconds since start>\n"
            "  frames <count> samples <count> seconds <duration> first-frame-ms <milliseconds>",
        .options = {modelsOption("\"Models/pocket-tts\", as --write-set writes it",
                                 TtsCacheDirectory::rootPath().string() + ", the synthesis cache"),
                    withDefault(choiceOption("--placement", "WHERE",
                                             "which build of the models runs: gpu the step models, ane their "
                                             "fixed-shape builds, ane-state the one model that keeps its caches as "
                                             "state. Every placement runs on the CPU in this build: they differ only "
                                             "in the model files they load and fetch",
                                             {"gpu", "ane", "ane-state"}),
                                "gpu"),
                    flagOption("--int8", "use the int8 flow step model (the gpu placement's; the others have none)"),
                    withDefault(textOption("--voice", "NAME",
                                           "the voice; --list prints those of the set, and with --online any other "
                                           "is fetched by name"),
                                std::string(PocketTtsConstants::defaultVoice)),
                    withDefault(numberOption("--temperature", "T", "sampling temperature", 0.0, 2.0),
                                numberText(PocketTtsConstants::temperature)),
                    withDefault(countOption("--seed", "N", "seed of the sampling noise, for reproducible speech", 0,
                                            9007199254740992),
                                "a new one each run"),
                    flagOption("--list", "print the voices of the set in --models, one a line, and stop"),
                    writeSetOption("(every placement's models and the voice alba)"), onlineOption()},
        .takesText = true};
    // A reference to the function-local static, which is built on the first call.
    return tool;
}

// With no --placement, "gpu" is parsed, the same default the help shows.
PocketTtsModelPlacement placementOf(const CommandLine& line) {
    return *pocketTtsModelPlacementFromRawValue(line.text("--placement").value_or("gpu"));
}

PocketTtsPrecision precisionOf(const CommandLine& line) {
    return line.has("--int8") ? PocketTtsPrecision::int8 : PocketTtsPrecision::fp16;
}

// The folder the library reads the pack from: "Models/pocket-tts/v2.1/english" below --models,
// else below the synthesis cache.
fs::path languageFolder(const CommandLine& line) {
    // Without --models, the pack is looked for below the synthesis cache root.
    const fs::path base = line.text("--models").value_or(TtsCacheDirectory::rootPath().string());
    return PocketTtsResourceDownloader::packFolder(base) / kLanguage.repoSubdirectory();
}

fs::path voiceFolder(const CommandLine& line) {
    return languageFolder(line) / ModelNames::PocketTTS::constantsBinDir;
}

// How the user gets a pack into the folder the tool looked in: the tiny one goes into a folder
// of its own, never into the synthesis cache, where it would pass for the real one.
std::string writeCommand(const CommandLine& line) {
    // The folder is passed through shellWord so that the suggested command can be pasted as is.
    if (const auto models = line.text("--models")) return "pocketsay --write-set " + shellWord(*models);
    // Without --models, the advice sends the tiny pack to a new folder "m" and asks for --models
    // m. This keeps it out of the cache.
    return "pocketsay --write-set m` and give `--models m";
}

std::string voicesIn(const fs::path& folder) { return listText(stemsIn(folder, ".safetensors"), "no voice"); }

int writeSet(const CommandLine& line) {
    // Every option of speaking or listing is refused, so writing a pack never also tries to use
    // one.
    line.refuseAll({"--models", "--placement", "--int8", "--voice", "--temperature", "--seed", "--list", "--online"},
                   "--write-set");
    line.expectPositional({});
    const fs::path folder = *line.text("--write-set");
#if SONALITH_TOOL_WRITES_TINY_SET
    const fs::path models(PocketTtsConstants::defaultModelsSubdirectory);
    // The language pack and the Mimi encoder both go below the pack folder inside the set. Only
    // the models subdirectory is reported as written.
    writeSetInto(line, [&](const fs::path& set) {
        const fs::path packs = PocketTtsResourceDownloader::packFolder(set);
        testsupport::writePocketTtsLanguagePack(packs / kLanguage.repoSubdirectory());
        testsupport::writePocketTtsMimiEncoder(packs / ModelNames::PocketTTS::mimiEncoderFile);
        return std::vector<fs::path>{set / models};
    });
    printTryCommand({"pocketsay", "--models", folder.string(), "Hello", "out.wav"});
    return 0;
#else
    // The tiny pack comes from the test-support library, so a build without it can only refuse.
    throw std::runtime_error("cannot write the tiny set into " + folder.string() +
                             ": this build of pocketsay has no tiny set (it was built without the test-support library)");
#endif
}

int listVoices(const CommandLine& line) {
    // Listing reads only the voice folder, so synthesis options and --online are refused.
    line.refuseAll({"--placement", "--int8", "--voice", "--temperature", "--seed", "--online"}, "--list");
    line.expectPositional({});
    std::error_code ignored;
    // A missing voice folder is reported as a missing pack, with the command that writes one.
    if (!fs::is_directory(voiceFolder(line), ignored)) {
        throw std::runtime_error(missingSetAdvice("Pocket TTS pack", languageFolder(line), writeCommand(line), true));
    }
    // Each ".safetensors" stem in the voice folder is one voice name, and --voice accepts it.
    for (const std::string& voice : stemsIn(voiceFolder(line), ".safetensors")) std::cout << voice << "\n";
    return 0;
}

// Offline: the placement's models and the voice must be in the folder already.
void requirePack(const CommandLine& line, const std::string& voice) {
    const fs::path folder = languageFolder(line);
    // The required models depend on both precision and placement, so an int8 gpu pack and an ane
    // pack are checked against different lists.
    if (!missingNames(folder, ModelNames::PocketTTS::requiredModels(precisionOf(line), placementOf(line))).empty()) {
        const std::string what = "Pocket TTS pack for the " + line.text("--placement").value_or("gpu") + " placement" +
                                 (line.has("--int8") ? " (int8)" : "");
        throw std::runtime_error(missingSetAdvice(what, folder, writeCommand(line), true));
    }
    // The voice name is mapped to its file label. A name that gives no label is refused like a
    // missing file.
    const std::string label = PocketTtsConstantsLoader::voiceLabel(voice);
    std::error_code ignored;
    if (label.empty() || !fs::exists(voiceFolder(line) / (label + ".safetensors"), ignored)) {
        // The error lists the voices that are present and points to --online for fetching others.
        throw std::runtime_error("voice \"" + voice + "\" is not in " + voiceFolder(line).string() + ", which holds " +
                                 voicesIn(voiceFolder(line)) + ": give one of those with --voice, or fetch it with --online");
    }
}

// Online: what is missing is fetched now, showing its progress, so the synthesiser finds it.
void fetchPack(const CommandLine& line, const std::string& voice) {
    // ensureModels gets the optional --models folder, so it fetches into the same folder that
    // languageFolder names.
    const std::optional<fs::path> given = line.text("--models");
    const fs::path folder = languageFolder(line);
    fetchWithProgress("the Pocket TTS pack", folder, [&](ProgressHandler progress) {
        PocketTtsResourceDownloader::ensureModels(kLanguage, given, precisionOf(line), placementOf(line),
                                                  std::move(progress));
    });
    try {
        // The voice is fetched after the models, into the language folder's voice directory. No
        // progress is reported for it.
        fetchWithProgress("voice " + voice, voiceFolder(line),
                          [&](ProgressHandler) { PocketTtsResourceDownloader::ensureVoice(voice, kLanguage, folder); });
    } catch (const std::bad_alloc&) {
        // An allocation failure passes through unchanged, rather than being rewrapped into a new
        // message.
        throw;
    } catch (const std::exception& error) {
        // Any other failure keeps its text and adds the voices already present, so the user can
        // choose one of them.
        throw std::runtime_error(std::string(error.what()) + "; the voices there are " + voicesIn(voiceFolder(line)));
    }
}

PocketTtsManager::Options managerOptions(const CommandLine& line) {
    PocketTtsManager::Options options;
    options.placement = placementOf(line);
    options.precision = precisionOf(line);
    // Without --models, the manager keeps its default directory, the same cache that
    // languageFolder falls back to.
    if (const auto models = line.text("--models")) options.directory = *models;
    return options;
}

int speak(const CommandLine& line) {
    line.expectPositional({"<text>", "<out.wav>"});
    // --int8 is refused with ane or ane-state before any file is checked, since only the gpu
    // placement has an int8 flow model.
    if (line.has("--int8") && placementOf(line) != PocketTtsModelPlacement::gpu) {
        throw UsageError("--int8 applies to the gpu placement only: the " + *line.text("--placement") +
                         " placement has no int8 model");
    }
    // A session passes over a blank text, which would leave an empty WAV file.
    PocketTtsSynthesizer::requireSomethingToSay(line.positional()[0]);
    const std::string voice = line.text("--voice").value_or(std::string(PocketTtsConstants::defaultVoice));
    const bool isOnline = line.has("--online");
    // Offline mode is set before the pack is checked or fetched, so without --online the library
    // fetches nothing itself.
    ModelHub::setOfflineMode(!isOnline);
    if (isOnline) {
        fetchPack(line, voice);
    } else {
        requirePack(line, voice);
    }
    PocketTtsManager manager(kLanguage, managerOptions(line));
    manager.initialize();
    // The clock starts after initialize, so frame times and first-frame-ms leave out model
    // loading.
    const auto start = std::chrono::steady_clock::now();
    const auto milliseconds = [&] {
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    };
    const std::optional<int64_t> seed = line.count("--seed");
    // Without --seed, the session gets no seed and the sampling noise differs on every run.
    const auto session =
        manager.makeSession(voice, static_cast<float>(line.number("--temperature").value_or(PocketTtsConstants::temperature)),
                            seed ? std::optional<uint64_t>(static_cast<uint64_t>(*seed)) : std::nullopt);
    // The whole text is queued, then finish marks the end of input, so the frame stream ends once
    // it is spoken.
    session->enqueue(line.positional()[0]);
    session->finish();
    std::vector<float> samples;
    int64_t frames = 0;
    double firstFrame = 0.0;
    while (auto frame = session->frames().next()) {
        // The post-increment compares the old count, so only the first frame records
        // first-frame-ms.
        if (frames++ == 0) firstFrame = milliseconds();
        std::cerr << "frame " << frame->utteranceIndex.value_or(0) << " " << frame->chunkIndex << "/" << frame->chunkCount << " "
                  << frame->frameIndex << " " << milliseconds() << "\n";
        samples.insert(samples.end(), frame->samples.begin(), frame->samples.end());
    }
    // Samples are collected in memory and written once after the last frame, so an interrupted run
    // leaves no partial WAV.
    writeWavFile(line.positional()[1], samples, kSampleRateHz, true);
    // Seconds are samples divided by 24000. For example, 48000 samples print as 2.
    std::cerr << "frames " << frames << " samples " << samples.size() << " seconds "
              << static_cast<double>(samples.size()) / kSampleRateHz << " first-frame-ms " << firstFrame << "\n";
    return 0;
}

int run(const CommandLine& line) {
    // --write-set takes precedence over --list, and both take precedence over speaking. Each mode
    // refuses the options of the others.
    if (line.has("--write-set")) return writeSet(line);
    if (line.has("--list")) return listVoices(line);
    return speak(line);
}

}  // namespace

int main(int argc, char** argv) { return runTool(spec(), argc, argv, run); }
