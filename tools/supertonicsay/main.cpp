// Speaks text with the Supertonic-3 synthesiser into a WAV file:
//
//   supertonicsay [--language CODE] [--voice F1..M5] [--steps N] [--speed S] [--silence SECONDS]
//                 [--estimator ane-int4|dyn-int8|...|fp16] [--models FOLDER] [--online] <text> <out.wav>
//
// --models is the cache root holding "supertonic-3" (default: "~/.cache/sonalith/Models").
// Without --online nothing is downloaded. Defaults: "en", M1, 8 steps, speed 1.05, 0.05 s.
//
// Output line:
//   samples <count> seconds <duration> wall <seconds>

#include "Sonalith/Shared/AudioWAV.hpp"
#include "Sonalith/Shared/Download/ModelHub.hpp"
#include "Sonalith/TTS/Supertonic3/Assets/Supertonic3ResourceDownloader.hpp"
#include "Sonalith/TTS/Supertonic3/Supertonic3Manager.hpp"
#include "Sonalith/TTS/Supertonic3/Supertonic3VoiceStyle.hpp"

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
    std::string language = "en";
    Supertonic3Voice voice = Supertonic3Voice::defaultVoice();
    int steps = Supertonic3Constants::defaultTotalSteps;
    float speed = Supertonic3Constants::defaultSpeed;
    float silence = Supertonic3Constants::defaultSilenceDuration;
    Supertonic3VectorEstimator estimator = Supertonic3VectorEstimator::defaultOption();
    bool isOnline = false;
    std::optional<std::filesystem::path> models;
    std::string text;
    std::filesystem::path output;
};

int usage() {
    std::cerr << "usage: supertonicsay [--language CODE] [--voice F1..M5] [--steps N] [--speed S] [--silence SECONDS]\n"
                 "                     [--estimator ane-int4|dyn-int8|...|fp16] [--models FOLDER] [--online]\n"
                 "                     <text> <out.wav>\n";
    return 2;
}

std::optional<float> number(const char* text) {
    char* end = nullptr;
    const float value = std::strtof(text, &end);
    if (end == text || *end != '\0') return std::nullopt;
    return value;
}

std::optional<Supertonic3VectorEstimator> estimatorNamed(const std::string& name) {
    if (name == "fp16") return Supertonic3VectorEstimator::fp16Dynamic();
    if (name.size() < 5) return std::nullopt;
    const auto quantization = Supertonic3Quantization::fromRawValue(name.substr(4));
    if (!quantization) return std::nullopt;
    if (name.starts_with("ane-")) return Supertonic3VectorEstimator::aneBucketed(*quantization);
    if (name.starts_with("dyn-")) return Supertonic3VectorEstimator::dynamic(*quantization);
    return std::nullopt;
}

bool parseFlag(const std::string& flag, const char* value, Arguments& arguments) {
    if (flag == "--language") {
        arguments.language = value;
    } else if (flag == "--voice") {
        const auto voice = Supertonic3Voice::fromName(value);
        if (!voice) return false;
        arguments.voice = *voice;
    } else if (flag == "--steps") {
        const auto steps = number(value);
        if (!steps || *steps < 0 || *steps > 1000) return false;
        arguments.steps = static_cast<int>(*steps);
    } else if (flag == "--speed" || flag == "--silence") {
        const auto parsed = number(value);
        if (!parsed) return false;
        (flag == "--speed" ? arguments.speed : arguments.silence) = *parsed;
    } else if (flag == "--estimator") {
        const auto estimator = estimatorNamed(value);
        if (!estimator) return false;
        arguments.estimator = *estimator;
    } else if (flag == "--models") {
        arguments.models = value;
    } else {
        return false;
    }
    return true;
}

std::optional<Arguments> parse(int argc, char** argv) {
    Arguments arguments;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        if (flag == "--online") {
            arguments.isOnline = true;
        } else if (flag.starts_with("--")) {
            if (i + 1 >= argc || !parseFlag(flag, argv[++i], arguments)) return std::nullopt;
        } else {
            positional.push_back(flag);
        }
    }
    if (positional.size() != 2) return std::nullopt;
    arguments.text = positional[0];
    arguments.output = positional[1];
    return arguments;
}

int run(const Arguments& arguments) {
    ModelHub::setOfflineMode(!arguments.isOnline);
    const auto started = std::chrono::steady_clock::now();
    Supertonic3Manager manager(arguments.models, ml::ComputeUnits::all, arguments.estimator);
    manager.initialize();
    const Supertonic3VoiceStyle style = Supertonic3ResourceDownloader::loadVoiceStyle(arguments.voice, arguments.models);
    const Supertonic3Audio audio =
        manager.synthesize(arguments.text, arguments.language, style, arguments.steps, arguments.speed, arguments.silence);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const std::vector<uint8_t> wav = AudioWAV::data(audio.samples, Supertonic3Constants::sampleRate, true);
    std::ofstream out(arguments.output, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(wav.data()), static_cast<std::streamsize>(wav.size()));
    if (!out.flush()) {
        std::cerr << "supertonicsay: cannot write " << arguments.output << "\n";
        return 1;
    }
    std::printf("samples %zu seconds %.3f wall %.3f\n", audio.samples.size(), audio.duration, wall);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::optional<Arguments> arguments = parse(argc, argv);
    if (!arguments) return usage();
    try {
        return run(*arguments);
    } catch (const std::exception& error) {
        std::cerr << "supertonicsay: " << error.what() << "\n";
        return 1;
    }
}
