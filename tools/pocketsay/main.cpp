// Speaks text with the Pocket TTS synthesiser into a WAV file, frame by frame:
//
//   pocketsay [--placement gpu|ane|ane-state] [--int8] [--voice NAME] [--temperature T]
//             [--seed N] [--base FOLDER] [--online] <text> <out.wav>
//
// --base is the folder holding "Models/pocket-tts/v2.1/english" (default: the synthesis cache,
// "~/.cache/sonalith"). Without --online nothing is downloaded. The text is spoken through a
// session, so --seed makes the noise reproducible.
//
// Output lines:
//   frame <utterance> <chunk>/<chunks> <frame index> <milliseconds since start>
//   frames <count> samples <count> seconds <duration> first-frame-ms <milliseconds>

#include "Sonalith/Shared/AudioWAV.hpp"
#include "Sonalith/Shared/Download/ModelHub.hpp"
#include "Sonalith/TTS/PocketTTS/PocketTtsManager.hpp"
#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsSession.hpp"

#include <chrono>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace sonalith;

struct Arguments {
    PocketTtsManager::Options options;
    std::optional<std::string> voice;
    float temperature = PocketTtsConstants::temperature;
    std::optional<uint64_t> seed;
    bool isOnline = false;
    std::string text;
    std::filesystem::path output;
};

int usage() {
    std::cerr << "usage: pocketsay [--placement gpu|ane|ane-state] [--int8] [--voice NAME] [--temperature T]\n"
                 "                 [--seed N] [--base FOLDER] [--online] <text> <out.wav>\n";
    return 2;
}

bool parseNumber(const char* text, float& value) {
    char* end = nullptr;
    value = std::strtof(text, &end);
    return *end == '\0' && value >= 0.0f;
}

std::optional<Arguments> parse(int argc, char** argv) {
    Arguments arguments;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        const bool hasValue = i + 1 < argc;
        if (flag == "--placement" && hasValue) {
            const auto placement = pocketTtsModelPlacementFromRawValue(argv[++i]);
            if (!placement) return std::nullopt;
            arguments.options.placement = *placement;
        } else if (flag == "--int8") {
            arguments.options.precision = PocketTtsPrecision::int8;
        } else if (flag == "--voice" && hasValue) {
            arguments.voice = argv[++i];
        } else if (flag == "--temperature" && hasValue) {
            if (!parseNumber(argv[++i], arguments.temperature)) return std::nullopt;
        } else if (flag == "--seed" && hasValue) {
            char* end = nullptr;
            arguments.seed = std::strtoull(argv[++i], &end, 10);
            if (*end != '\0') return std::nullopt;
        } else if (flag == "--base" && hasValue) {
            arguments.options.directory = argv[++i];
        } else if (flag == "--online") {
            arguments.isOnline = true;
        } else {
            positional.push_back(flag);
        }
    }
    if (positional.size() != 2) return std::nullopt;
    arguments.text = positional[0];
    arguments.output = positional[1];
    return arguments;
}

int speak(const Arguments& arguments) {
    ModelHub::setOfflineMode(!arguments.isOnline);
    PocketTtsManager manager(PocketTtsLanguage::english, arguments.options);
    manager.initialize();
    const auto start = std::chrono::steady_clock::now();
    const auto milliseconds = [&] {
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    };
    const auto session = manager.makeSession(arguments.voice, arguments.temperature, arguments.seed);
    session->enqueue(arguments.text);
    session->finish();
    std::vector<float> samples;
    int64_t frames = 0;
    double firstFrame = 0.0;
    while (auto frame = session->frames().next()) {
        if (frames++ == 0) firstFrame = milliseconds();
        std::cout << "frame " << frame->utteranceIndex.value_or(0) << " " << frame->chunkIndex << "/" << frame->chunkCount << " "
                  << frame->frameIndex << " " << milliseconds() << "\n";
        samples.insert(samples.end(), frame->samples.begin(), frame->samples.end());
    }
    const std::vector<uint8_t> wav = AudioWAV::data(samples, 24000.0, true);
    std::ofstream(arguments.output, std::ios::binary).write(reinterpret_cast<const char*>(wav.data()),
                                                            static_cast<std::streamsize>(wav.size()));
    std::cout << "frames " << frames << " samples " << samples.size() << " seconds "
              << static_cast<double>(samples.size()) / 24000.0 << " first-frame-ms " << firstFrame << "\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const auto arguments = parse(argc, argv);
    if (!arguments) return usage();
    try {
        return speak(*arguments);
    } catch (const std::exception& error) {
        std::cerr << "pocketsay: " << error.what() << "\n";
        return 1;
    }
}
