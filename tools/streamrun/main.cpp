// Streams an audio file through one streaming engine (or the sliding-window recogniser) in
// buffers of 100 ms and prints what a live caller would see; writes a tiny set per engine too.
// `streamrun --help` lists the options.

#include "Sonalith/ASR/Parakeet/AsrModelVersion.hpp"
#include "Sonalith/ASR/Parakeet/AsrModels.hpp"
#include "Sonalith/ASR/Parakeet/SlidingWindow/SlidingWindowAsrManager.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/EOU/StreamingEouAsrManager.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronAsrManager.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/ParakeetModelVariant.hpp"
#include "Sonalith/ASR/Parakeet/Unified/StreamingUnifiedAsrManager.hpp"
#include "Sonalith/ASR/Parakeet/Unified/UnifiedAsrManager.hpp"
#include "Sonalith/ASR/Shared/PunctuationCommitLayer.hpp"
#include "Sonalith/Shared/DecimalText.hpp"
#include "Sonalith/Shared/MLModelConfigurationUtils.hpp"
#include "common/AudioFiles.hpp"
#include "common/CommandLine.hpp"
#include "common/ModelFetching.hpp"
#include "common/SetWriting.hpp"
#include "common/ToolOptions.hpp"
#include "streamrun/StreamingTinySets.hpp"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace sonalith;
using namespace sonalith::tools;

// 1600 samples at 16 kHz is the 100 ms buffer the help text promises.
constexpr size_t kBufferSamples = 1600;

// Where the engines look without --models. The EOU engines' library keeps its sets one folder
// further down than the others, in a folder of their own inside the Models folder.
std::string defaultModelsText() {
    // The example folder is looked up by the literal raw value "parakeet-eou-160ms", which must
    // stay a valid variant for the dereference to hold.
    const fs::path eouBase = StreamingEouAsrManager::defaultCacheDirectory();
    const fs::path eouExample = eouBase / StreamingModelVariant::fromRawValue("parakeet-eou-160ms")->repo().folderName();
    return MLModelConfigurationUtils::defaultModelsDirectory().string() + ", the Models folder, and for the " +
           "parakeet-eou engines " + eouBase.string() + ", where parakeet-eou-160ms reads " + eouExample.string();
}

const ToolSpec& spec() {
    static const ToolSpec tool{
        .name = "streamrun",
        .usages = {"--engine NAME [--models DIR] [--online] [--commit] <audio-file>", "--engine NAME --write-set DIR"},
        .description =
            "Streams <audio-file> (converted to 16 kHz mono) through one engine in 100 ms buffers. NAME is a\n"
            "streaming engine, or \"sliding-window\" for the Parakeet v3 sliding-window recogniser. Each engine\n"
            "reads its set from its own folder in --models DIR, the folder --write-set DIR writes it to\n"
            "(parakeet-eou-streaming/160ms, nemotron-streaming/560ms, parakeet-unified-en-0.6b,\n"
            "parakeet-tdt-0.6b-v3, ...). Nothing is downloaded unless --online is given. Without real weights:\n"
            "  streamrun --engine parakeet-eou-160ms --write-set m\n"
            "  streamrun --engine parakeet-eou-160ms --models m m/demo.wav\n"
            "\n"
            "Output lines:\n"
            "  partial <text>                       the transcript so far (engines)\n"
            "  window confirmed|volatile <confidence> <text>   one per decoded window (sliding window)\n"
            "  commit <committed text>|<ghost text> after each partial, with --commit\n"
            "  eou <milliseconds>                   ends of utterance confirmed while streaming\n"
            "  final <text>",
        .options = {choiceOption("--engine", "NAME", "the engine to stream through (required)", streamingTinySetNames()),
                    modelsOption("each engine's set in its own folder", defaultModelsText()),
                    onlineOption(),
                    flagOption("--commit", "put the punctuation commit layer behind the partial text"),
                    writeSetOption("and DIR/demo.wav, a clip it understands")},
        .takesFileNames = true};
    return tool;
}

// Serialises the lines of the caller and of the engines' callback threads.
std::mutex outputMutex;

void printLine(const std::string& line) {
    std::lock_guard lock(outputMutex);
    // Flushing under the lock keeps whole lines from different threads from interleaving or
    // lingering in the buffer.
    std::cout << line << '\n' << std::flush;
}

audioio::PcmBuffer bufferOf(std::span<const float> samples) {
    // The buffer is made with room for at least one frame even when the span is empty; the frame
    // length set below is the true count, which may be zero.
    auto buffer = audioio::PcmBuffer::make(audioio::AudioFormat::standard(16000.0, 1),
                                           static_cast<uint32_t>(std::max<size_t>(samples.size(), 1)));
    std::copy(samples.begin(), samples.end(), buffer->floatData(0).begin());
    buffer->setFrameLength(static_cast<uint32_t>(samples.size()));
    return *buffer;
}

void printCommit(const std::unique_ptr<PunctuationCommitLayer>& layer, const std::string& partial) {
    // Without --commit there is no layer and no commit line.
    if (!layer) return;
    const auto update = layer->processPartialText(partial);
    printLine("commit " + update.committedText + "|" + update.ghostText);
}

// The folder the engine's set folder lies in: --models, else the library's own for the engine.
fs::path baseFolderOf(const std::optional<StreamingModelVariant>& variant, const CommandLine& line) {
    // --models wins for every engine; without it, only the parakeet-eou engines use the EOU cache
    // directory, and the rest, including the sliding window (no variant), use the default Models
    // folder.
    if (const auto models = line.text("--models")) return *models;
    if (variant && variant->engineFamily() == StreamingModelVariant::EngineFamily::parakeetEou) {
        return StreamingEouAsrManager::defaultCacheDirectory();
    }
    return MLModelConfigurationUtils::defaultModelsDirectory();
}

fs::path setFolderOf(const std::optional<StreamingModelVariant>& variant, const fs::path& base) {
    // The sliding window has no variant, so its folder comes from the Parakeet v3 repository's
    // folder name.
    return base / (variant ? variant->repo() : AsrModelFiles::repository(AsrModelVersion::v3)).folderName();
}

void loadEngine(StreamingAsrManager& engine, const fs::path& base, const ProgressHandler& progress) {
    // Each manager type is loaded through its own loadModels with the same arguments, so the
    // concrete type is found by cast; a type not listed here is a logic error.
    if (auto* eou = dynamic_cast<StreamingEouAsrManager*>(&engine)) {
        eou->loadModels(base, std::nullopt, progress);
    } else if (auto* nemotron = dynamic_cast<StreamingNemotronAsrManager*>(&engine)) {
        nemotron->loadModels(base, std::nullopt, progress);
    } else if (auto* unified = dynamic_cast<StreamingUnifiedAsrManager*>(&engine)) {
        unified->loadModels(base, std::nullopt, progress);
    } else if (auto* offline = dynamic_cast<UnifiedAsrManager*>(&engine)) {
        offline->loadModels(base, std::nullopt, progress);
    } else {
        throw std::logic_error("streamrun cannot load the models of " + engine.displayName());
    }
}

std::string runEngine(StreamingAsrManager& engine, const std::vector<float>& samples,
                      const std::unique_ptr<PunctuationCommitLayer>& layer) {
    // Partial text may arrive on an engine's callback thread; printLine serialises it with the
    // caller's lines.
    engine.setPartialTranscriptCallback([&](const std::string& text) {
        printLine("partial " + text);
        printCommit(layer, text);
    });
    // `finish` clears the ends of utterance, so they are read as they are confirmed.
    auto* eou = dynamic_cast<StreamingAsrEouProvider*>(&engine);
    size_t eouPrinted = 0;
    // Audio is fed in 100 ms buffers, the last one shorter: 4000 samples go in as 1600, 1600 and
    // 800.
    for (size_t begin = 0; begin < samples.size(); begin += kBufferSamples) {
        const size_t end = std::min(samples.size(), begin + kBufferSamples);
        engine.appendAudio(bufferOf(std::span<const float>(samples.data() + begin, end - begin)));
        engine.processBufferedAudio();
        if (!eou) continue;
        const std::vector<int64_t> confirmed = eou->getEouTimestampsMs();
        // eouPrinted counts the timestamps already printed, so each buffer prints only the entries
        // past that count.
        for (; eouPrinted < confirmed.size(); ++eouPrinted) printLine("eou " + std::to_string(confirmed[eouPrinted]));
    }
    // The final text is whatever finish returns, after the last buffer has been processed.
    return engine.finish();
}

std::string runSlidingWindow(const std::shared_ptr<SlidingWindowAsrManager>& manager, const std::vector<float>& samples,
                             const std::unique_ptr<PunctuationCommitLayer>& layer) {
    // The update channel is taken before streaming starts, so the reader has it before any audio
    // arrives.
    auto updates = manager->transcriptionUpdates();
    manager->startStreaming();
    // Owned by this scope: whatever leaves it (a refused buffer, a failed finish) stops the
    // reader's wait and joins it, so no error can end the process with the reader still running.
    std::jthread reader([&](std::stop_token stop) {
        // The reader prints until receive returns an empty optional.
        while (auto update = updates.receive(stop)) {
            printLine(std::string("window ") + (update->isConfirmed ? "confirmed " : "volatile ") +
                      decimalText(update->confidence) + " " + update->text);
            std::string shown = manager->confirmedTranscript();
            const std::string volatileText = manager->volatileTranscript();
            // Confirmed and volatile text are joined with one space only when both are non-empty:
            // "a" and "b" give "a b", "" and "b" give "b".
            if (!shown.empty() && !volatileText.empty()) shown += ' ';
            printCommit(layer, shown + volatileText);
        }
    });
    for (size_t begin = 0; begin < samples.size(); begin += kBufferSamples) {
        const size_t end = std::min(samples.size(), begin + kBufferSamples);
        manager->streamAudio(bufferOf(std::span<const float>(samples.data() + begin, end - begin)));
    }
    const std::string text = manager->finish();
    // The final text is taken first; cancel and the join then wait for the reader before
    // returning.
    manager->cancel();
    reader.join();
    return text;
}

std::string engineOf(const CommandLine& line) {
    const std::optional<std::string> engine = line.text("--engine");
    if (!engine) throw UsageError("needs --engine NAME, the engine to stream through");
    return *engine;
}

int writeSet(const CommandLine& line, const std::string& engine) {
    line.expectPositional({});
    line.refuseAll({"--models", "--online", "--commit"}, "--write-set");
    // Dereferenced without a check because run calls this only when --write-set is present.
    const fs::path folder = *line.text("--write-set");
    writeSetInto(line, [&](const fs::path& set) {
        // The set's folder and the clip written beside it are reported as the set's contents.
        return std::vector<fs::path>{writeStreamingTinySet(engine, set), set / "demo.wav"};
    });
    printTryCommand({"streamrun", "--engine", engine, "--models", folder.string(), (folder / "demo.wav").string()});
    return 0;
}

int run(const CommandLine& line) {
    const std::string engine = engineOf(line);
    if (line.has("--write-set")) return writeSet(line, engine);
    line.expectPositional({"<audio-file>"});
    // Empty for "sliding-window", the one accepted name that is no streaming variant.
    const auto variant = StreamingModelVariant::fromRawValue(engine);
    const auto samples = readAudioFile(line.positional()[0]);
    const fs::path base = baseFolderOf(variant, line);
    // The completeness check is left empty here and filled in only for the sliding window below.
    ModelSetPlace place{engine + " set", setFolderOf(variant, base),
                        "streamrun --engine " + engine + " --write-set " + base.string(), {}};
    auto layer = line.has("--commit")
                     ? std::make_unique<PunctuationCommitLayer>(1.5, PunctuationCommitLayer::defaultPunctuationMarks(), false)
                     : nullptr;
    std::string text;
    if (variant) {
        const auto streaming = variant->createManager();
        // Nothing is downloaded unless --online is given; the engine gets the base folder and
        // finds its own set folder inside it.
        loadFetchingOnlyWhenOnline(line, place, [&](const ProgressHandler& progress) { loadEngine(*streaming, base, progress); });
        text = runEngine(*streaming, samples, layer);
    } else {
        place.isComplete = [&] {
            // The sliding-window set counts as complete only when the v3 models with the int8
            // encoder are in the set folder, which is also the folder it loads from.
            return AsrModels::modelsExist(place.lookedIn, AsrModelVersion::v3, ParakeetEncoderPrecision::int8);
        };
        const auto window = std::make_shared<SlidingWindowAsrManager>();
        loadFetchingOnlyWhenOnline(line, place, [&](const ProgressHandler& progress) { window->loadModels(place.lookedIn, progress); });
        text = runSlidingWindow(window, samples, layer);
    }
    if (layer) {
        // processEOU after the run gives the commit line for the text left over at the end of the
        // stream.
        const auto update = layer->processEOU();
        printLine("commit " + update.committedText + "|" + update.ghostText);
    }
    printLine("final " + text);
    return 0;
}

}  // namespace

int main(int argc, char** argv) { return runTool(spec(), argc, argv, run); }
