// Streams an audio file through one streaming engine (or the sliding-window recogniser) in
// buffers of 100 ms and prints what a live caller would see; writes a tiny set per engine too.
// `streamrun --help` lists the options.

#include "Sonalith/ASR/Parakeet/SlidingWindow/SlidingWindowAsrManager.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/EOU/StreamingEouAsrManager.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronAsrManager.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/ParakeetModelVariant.hpp"
#include "Sonalith/ASR/Parakeet/Unified/StreamingUnifiedAsrManager.hpp"
#include "Sonalith/ASR/Parakeet/Unified/UnifiedAsrManager.hpp"
#include "Sonalith/ASR/Shared/PunctuationCommitLayer.hpp"
#include "Sonalith/Shared/AudioConverter.hpp"
#include "Sonalith/Shared/DecimalText.hpp"
#include "common/AudioFiles.hpp"
#include "common/CommandLine.hpp"
#include "streamrun/StreamingTinySets.hpp"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace sonalith;
using namespace sonalith::tools;

constexpr size_t kBufferSamples = 1600;

const ToolSpec& spec() {
    static const ToolSpec tool{
        .name = "streamrun",
        .usages = {"[--commit] <audio-file> <models-directory> <variant>", "--write-set <variant> <models-directory>"},
        .description =
            "Streams <audio-file> (converted to 16 kHz mono) through one streaming engine in 100 ms buffers.\n"
            "<variant> is a streaming engine's name or \"sliding-window\" (--write-set lists them all);\n"
            "an engine's models are read from <models-directory> and fetched into it when missing;\n"
            "\"sliding-window\" reads the Parakeet v3 set from <models-directory>/parakeet-tdt-0.6b-v3.\n"
            "--write-set writes the variant's tiny set there and <models-directory>/<variant>.wav, a clip it\n"
            "understands, and prints the clip's transcript:\n"
            "  streamrun --write-set parakeet-eou-160ms m && streamrun m/parakeet-eou-160ms.wav m parakeet-eou-160ms\n"
            "\n"
            "Output lines:\n"
            "  partial <text>                       the transcript so far (engines)\n"
            "  window confirmed|volatile <confidence> <text>   one per decoded window (sliding window)\n"
            "  commit <committed text>|<ghost text> after each partial, with --commit\n"
            "  eou <milliseconds>                   ends of utterance confirmed while streaming\n"
            "  final <text>",
        .options = {flagOption("--commit", "put the punctuation commit layer behind the partial text"),
                    choiceOption("--write-set", "VARIANT", "write the tiny set of VARIANT", streamingTinySetNames())}};
    return tool;
}

// Serialises the lines of the caller and of the engines' callback threads.
std::mutex outputMutex;

void printLine(const std::string& line) {
    std::lock_guard lock(outputMutex);
    std::cout << line << '\n' << std::flush;
}

audioio::PcmBuffer bufferOf(std::span<const float> samples) {
    auto buffer = audioio::PcmBuffer::make(audioio::AudioFormat::standard(16000.0, 1),
                                           static_cast<uint32_t>(std::max<size_t>(samples.size(), 1)));
    std::copy(samples.begin(), samples.end(), buffer->floatData(0).begin());
    buffer->setFrameLength(static_cast<uint32_t>(samples.size()));
    return *buffer;
}

void printCommit(const std::unique_ptr<PunctuationCommitLayer>& layer, const std::string& partial) {
    if (!layer) return;
    const auto update = layer->processPartialText(partial);
    printLine("commit " + update.committedText + "|" + update.ghostText);
}

void loadEngine(StreamingAsrManager& engine, const fs::path& modelsDirectory) {
    if (auto* eou = dynamic_cast<StreamingEouAsrManager*>(&engine)) {
        eou->loadModels(modelsDirectory, std::nullopt);
    } else if (auto* nemotron = dynamic_cast<StreamingNemotronAsrManager*>(&engine)) {
        nemotron->loadModels(modelsDirectory, std::nullopt);
    } else if (auto* unified = dynamic_cast<StreamingUnifiedAsrManager*>(&engine)) {
        unified->loadModels(modelsDirectory, std::nullopt);
    } else if (auto* offline = dynamic_cast<UnifiedAsrManager*>(&engine)) {
        offline->loadModels(modelsDirectory, std::nullopt);
    } else {
        engine.loadModels();
    }
}

std::string runEngine(StreamingModelVariant variant, const std::vector<float>& samples, const fs::path& modelsDirectory,
                      const std::unique_ptr<PunctuationCommitLayer>& layer) {
    auto engine = variant.createManager();
    loadEngine(*engine, modelsDirectory);
    engine->setPartialTranscriptCallback([&](const std::string& text) {
        printLine("partial " + text);
        printCommit(layer, text);
    });
    // `finish` clears the ends of utterance, so they are read as they are confirmed.
    auto* eou = dynamic_cast<StreamingAsrEouProvider*>(engine.get());
    size_t eouPrinted = 0;
    for (size_t begin = 0; begin < samples.size(); begin += kBufferSamples) {
        const size_t end = std::min(samples.size(), begin + kBufferSamples);
        engine->appendAudio(bufferOf(std::span<const float>(samples.data() + begin, end - begin)));
        engine->processBufferedAudio();
        if (!eou) continue;
        const std::vector<int64_t> confirmed = eou->getEouTimestampsMs();
        for (; eouPrinted < confirmed.size(); ++eouPrinted) printLine("eou " + std::to_string(confirmed[eouPrinted]));
    }
    return engine->finish();
}

std::string runSlidingWindow(const std::vector<float>& samples, const fs::path& modelsDirectory,
                             const std::unique_ptr<PunctuationCommitLayer>& layer) {
    auto manager = std::make_shared<SlidingWindowAsrManager>();
    manager->loadModels(modelsDirectory / "parakeet-tdt-0.6b-v3");
    auto updates = manager->transcriptionUpdates();
    manager->startStreaming();
    // Owned by this scope: whatever leaves it (a refused buffer, a failed finish) stops the
    // reader's wait and joins it, so no error can end the process with the reader still running.
    std::jthread reader([&](std::stop_token stop) {
        while (auto update = updates.receive(stop)) {
            printLine(std::string("window ") + (update->isConfirmed ? "confirmed " : "volatile ") +
                      decimalText(update->confidence) + " " + update->text);
            std::string shown = manager->confirmedTranscript();
            const std::string volatileText = manager->volatileTranscript();
            if (!shown.empty() && !volatileText.empty()) shown += ' ';
            printCommit(layer, shown + volatileText);
        }
    });
    for (size_t begin = 0; begin < samples.size(); begin += kBufferSamples) {
        const size_t end = std::min(samples.size(), begin + kBufferSamples);
        manager->streamAudio(bufferOf(std::span<const float>(samples.data() + begin, end - begin)));
    }
    const std::string text = manager->finish();
    manager->cancel();
    reader.join();
    return text;
}

int writeSet(const CommandLine& line) {
    line.expectPositional({"<models-directory>"});
    line.refuseAll({"--commit"}, "--write-set");
    std::cout << writeStreamingTinySet(*line.text("--write-set"), line.positional()[0]) << "\n";
    return 0;
}

int run(const CommandLine& line) {
    if (line.has("--write-set")) return writeSet(line);
    line.expectPositional({"<audio-file>", "<models-directory>", "<variant>"});
    const std::string& engineName = line.positional()[2];
    const auto variant = StreamingModelVariant::fromRawValue(engineName);
    if (!variant && engineName != "sliding-window") throw UsageError("unknown variant \"" + engineName + "\"");
    const auto samples = readAudioFile(line.positional()[0]);
    auto layer = line.has("--commit")
                     ? std::make_unique<PunctuationCommitLayer>(1.5, PunctuationCommitLayer::defaultPunctuationMarks(), false)
                     : nullptr;
    const std::string text = variant ? runEngine(*variant, samples, line.positional()[1], layer)
                                     : runSlidingWindow(samples, line.positional()[1], layer);
    if (layer) {
        const auto update = layer->processEOU();
        printLine("commit " + update.committedText + "|" + update.ghostText);
    }
    printLine("final " + text);
    return 0;
}

}  // namespace

int main(int argc, char** argv) { return runTool(spec(), argc, argv, run); }
