// Streams an audio file through one streaming engine (or the sliding-window recogniser) in
// buffers of 100 ms and prints what a live caller would see.
//
//   streamrun [--commit] <audio-file> <models-directory> <variant | sliding-window>
//
// <variant> is a streaming engine's name ("parakeet-eou-160ms", "nemotron-560ms", ...); its
// models are read from <models-directory> and fetched into it when missing. "sliding-window"
// reads the Parakeet v3 set from <models-directory>/parakeet-tdt-0.6b-v3 the same way.
// --commit puts the punctuation commit layer behind the partial text.
//
// Output lines:
//   partial <text>                       the transcript so far (engines)
//   window confirmed|volatile <confidence> <text>   one per decoded window (sliding window)
//   commit <committed text>|<ghost text> after each partial, with --commit
//   eou <milliseconds>                   confirmed ends of utterance (end-of-utterance engines)
//   final <text>

#include "Sonalith/ASR/Parakeet/SlidingWindow/SlidingWindowAsrManager.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/EOU/StreamingEouAsrManager.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronAsrManager.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/ParakeetModelVariant.hpp"
#include "Sonalith/ASR/Parakeet/Unified/StreamingUnifiedAsrManager.hpp"
#include "Sonalith/ASR/Parakeet/Unified/UnifiedAsrManager.hpp"
#include "Sonalith/ASR/Shared/PunctuationCommitLayer.hpp"
#include "Sonalith/Shared/AudioConverter.hpp"
#include "Sonalith/Shared/DecimalText.hpp"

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

constexpr size_t kBufferSamples = 1600;

int usage() {
    std::cerr << "usage: streamrun [--commit] <audio-file> <models-directory> <variant | sliding-window>\n";
    return 2;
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
    for (size_t begin = 0; begin < samples.size(); begin += kBufferSamples) {
        const size_t end = std::min(samples.size(), begin + kBufferSamples);
        engine->appendAudio(bufferOf(std::span<const float>(samples.data() + begin, end - begin)));
        engine->processBufferedAudio();
    }
    std::string text = engine->finish();
    if (auto* eou = dynamic_cast<StreamingAsrEouProvider*>(engine.get())) {
        for (int64_t milliseconds : eou->getEouTimestampsMs()) printLine("eou " + std::to_string(milliseconds));
    }
    return text;
}

std::string runSlidingWindow(const std::vector<float>& samples, const fs::path& modelsDirectory,
                             const std::unique_ptr<PunctuationCommitLayer>& layer) {
    auto manager = std::make_shared<SlidingWindowAsrManager>();
    manager->loadModels(modelsDirectory / "parakeet-tdt-0.6b-v3");
    auto updates = manager->transcriptionUpdates();
    manager->startStreaming();
    std::thread reader([&] {
        while (auto update = updates.receive()) {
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
    std::string text;
    try {
        text = manager->finish();
    } catch (...) {
        updates.cancel();
        reader.join();
        throw;
    }
    manager->cancel();
    reader.join();
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv + 1, argv + argc);
    const bool commit = !arguments.empty() && arguments.front() == "--commit";
    if (commit) arguments.erase(arguments.begin());
    if (arguments.size() != 3) return usage();
    const std::string& engineName = arguments[2];
    const auto variant = StreamingModelVariant::fromRawValue(engineName);
    if (!variant && engineName != "sliding-window") {
        std::cerr << "streamrun: unknown variant \"" << engineName << "\"\n";
        return 2;
    }
    try {
        const auto samples = AudioConverter().resampleAudioFile(arguments[0]);
        auto layer = commit ? std::make_unique<PunctuationCommitLayer>(1.5, PunctuationCommitLayer::defaultPunctuationMarks(),
                                                                       false)
                            : nullptr;
        const std::string text = variant ? runEngine(*variant, samples, arguments[1], layer)
                                         : runSlidingWindow(samples, arguments[1], layer);
        if (layer) {
            const auto update = layer->processEOU();
            printLine("commit " + update.committedText + "|" + update.ghostText);
        }
        printLine("final " + text);
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "streamrun: " << error.what() << '\n';
        return 1;
    }
}
