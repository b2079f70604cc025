// Speaks English text (or IPA with --ipa) in the style of a reference recording with the
// StyleTTS2 synthesiser, into a 24 kHz WAV file:
//
//   styletts2say [--models FOLDER] [--online] [--ipa] [--alpha A] [--beta B] [--seed N]
//                <text> <reference audio> <out.wav>
//
// --models is the models root holding "styletts2" and "kokoro" (default: the synthesis cache,
// "~/.cache/sonalith/Models"); the lexicon is always read from the cache's "kokoro" folder.
// Without --online nothing is downloaded. Defaults: alpha 0.3, beta 0.7, seed 0.
//
// Output line:
//   samples <count> seconds <audio seconds> wall <seconds>

#include "Sonalith/Shared/AudioWAV.hpp"
#include "Sonalith/Shared/Download/ModelHub.hpp"
#include "Sonalith/TTS/StyleTTS2/StyleTTS2Manager.hpp"

#include <chrono>
#include <cstdio>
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
    std::optional<std::filesystem::path> models;
    bool isOnline = false;
    bool isIpa = false;
    float alpha = StyleTTS2Constants::defaultAlpha;
    float beta = StyleTTS2Constants::defaultBeta;
    uint64_t seed = 0;
    std::string text;
    std::filesystem::path reference;
    std::filesystem::path output;
};

int usage() {
    std::cerr << "usage: styletts2say [--models FOLDER] [--online] [--ipa] [--alpha A] [--beta B] [--seed N]\n"
                 "                    <text> <reference audio> <out.wav>\n";
    return 2;
}

bool parseNumber(const char* text, float& value) {
    char* end = nullptr;
    value = std::strtof(text, &end);
    return end != text && *end == '\0';
}

std::optional<Arguments> parse(int argc, char** argv) {
    Arguments arguments;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        const bool hasValue = i + 1 < argc;
        if (flag == "--online") {
            arguments.isOnline = true;
        } else if (flag == "--ipa") {
            arguments.isIpa = true;
        } else if (flag == "--models" && hasValue) {
            arguments.models = argv[++i];
        } else if ((flag == "--alpha" || flag == "--beta") && hasValue) {
            if (!parseNumber(argv[++i], flag == "--alpha" ? arguments.alpha : arguments.beta)) return std::nullopt;
        } else if (flag == "--seed" && hasValue) {
            char* end = nullptr;
            arguments.seed = std::strtoull(argv[++i], &end, 10);
            if (*end != '\0') return std::nullopt;
        } else if (flag.starts_with("--")) {
            return std::nullopt;
        } else {
            positional.push_back(flag);
        }
    }
    if (positional.size() != 3) return std::nullopt;
    arguments.text = positional[0];
    arguments.reference = positional[1];
    arguments.output = positional[2];
    return arguments;
}

int run(const Arguments& arguments) {
    ModelHub::setOfflineMode(!arguments.isOnline);
    const auto started = std::chrono::steady_clock::now();
    StyleTTS2Manager manager(arguments.models);
    manager.initialize();
    const std::vector<float> samples =
        arguments.isIpa ? manager.synthesizeIpa(arguments.text, arguments.reference, arguments.alpha, arguments.beta, arguments.seed)
                        : manager.synthesize(arguments.text, arguments.reference, arguments.alpha, arguments.beta, arguments.seed);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const std::vector<uint8_t> wav = AudioWAV::data(samples, StyleTTS2Constants::sampleRate, true);
    std::ofstream out(arguments.output, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(wav.data()), static_cast<std::streamsize>(wav.size()));
    if (!out.flush()) {
        std::cerr << "styletts2say: cannot write " << arguments.output << "\n";
        return 1;
    }
    std::printf("samples %zu seconds %.3f wall %.3f\n", samples.size(),
                static_cast<double>(samples.size()) / StyleTTS2Constants::sampleRate, wall);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::optional<Arguments> arguments = parse(argc, argv);
    if (!arguments) return usage();
    try {
        return run(*arguments);
    } catch (const std::exception& error) {
        std::cerr << "styletts2say: " << error.what() << "\n";
        return 1;
    }
}
