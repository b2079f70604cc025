// Streams an audio file through a multilingual variant folder chunk by chunk, printing each
// partial transcript, then the final text, the detected language and the token timings.
//
//   multilingualrun [--language CODE] [--forced-prefix] [--punctuate] <variant-folder> <audio-file>

#include "Sonalith/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronMultilingualAsrManager.hpp"
#include "Sonalith/Shared/AudioConverter.hpp"

#include <cstdio>
#include <exception>
#include <iostream>
#include <string>

namespace {

int usage() {
    std::cerr << "usage: multilingualrun [--language CODE] [--forced-prefix] [--punctuate] <variant-folder> <audio-file>\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<std::string> language;
    bool forcedPrefix = false, punctuate = false;
    std::vector<std::string> paths;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--language" && i + 1 < argc) {
            language = argv[++i];
        } else if (argument == "--forced-prefix") {
            forcedPrefix = true;
        } else if (argument == "--punctuate") {
            punctuate = true;
        } else if (argument.starts_with("--")) {
            return usage();
        } else {
            paths.push_back(argument);
        }
    }
    if (paths.size() != 2) return usage();
    try {
        sonalith::StreamingNemotronMultilingualAsrManager recognizer;
        recognizer.loadModels(paths[0]);
        if (language) recognizer.setLanguage(language);
        if (forcedPrefix) recognizer.setForcedPrefix(true);
        recognizer.setAppendTerminalPunctuation(punctuate);
        recognizer.setPartialCallback([](const std::string& text) { std::cout << "partial: " << text << std::endl; });
        const std::vector<float> samples = sonalith::AudioConverter().resampleAudioFile(paths[1]);
        const size_t step = static_cast<size_t>(recognizer.config().chunkSamples());
        for (size_t at = 0; at < samples.size(); at += step) {
            const size_t count = std::min(step, samples.size() - at);
            recognizer.process(std::span<const float>(samples.data() + at, count));
        }
        const auto result = recognizer.finishWithTokenTimings();
        std::cout << "text: " << result.text << "\n";
        std::cout << "language: " << recognizer.lastDecodeStats().detectedLanguage.value_or("(none)") << "\n";
        for (const auto& timing : result.timings) {
            std::printf("%.2f-%.2f %lld %s\n", timing.startTime, timing.endTime, static_cast<long long>(timing.tokenId), timing.token.c_str());
        }
    } catch (const std::exception& error) {
        std::cerr << "multilingualrun: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
