// Speaks text with the Kokoro synthesiser into a WAV file, printing the phonemes and timings:
//
//   kokorosay [--variant english|mandarin|japanese] [--voice NAME] [--speed S] [--phonemes]
//             [--models FOLDER] [--online] <text> <out.wav>
//
// --models is the base folder holding "kokoro-82m-coreml/<variant folder>" (default: the
// synthesis cache, "~/.cache/sonalith/Models"); the English front end reads its G2P models and
// lexicon from the cache's "kokoro" folder. Without --online nothing is downloaded. --phonemes
// takes the text as a ready phoneme string.
//
// Output lines:
//   phonemes <phoneme string>
//   tokens <count> frames <count> samples <count> seconds <duration>
//   stage <name> <milliseconds>

#include "Sonalith/Shared/AudioWAV.hpp"
#include "Sonalith/Shared/Download/ModelHub.hpp"
#include "Sonalith/TTS/KokoroAne/KokoroAneManager.hpp"
#include "Sonalith/TTS/KokoroAne/KokoroAneStage.hpp"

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
    KokoroAneVariant variant = KokoroAneVariant::english;
    std::optional<std::string> voice;
    float speed = 1.0f;
    bool isPhonemes = false;
    bool isOnline = false;
    std::optional<std::filesystem::path> models;
    std::string text;
    std::filesystem::path output;
};

int usage() {
    std::cerr << "usage: kokorosay [--variant english|mandarin|japanese] [--voice NAME] [--speed S] [--phonemes]\n"
                 "                 [--models FOLDER] [--online] <text> <out.wav>\n";
    return 2;
}

std::optional<Arguments> parse(int argc, char** argv) {
    Arguments arguments;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        const bool hasValue = i + 1 < argc;
        if (flag == "--variant" && hasValue) {
            const auto variant = KokoroAneVariant::fromRawValue(argv[++i]);
            if (!variant) return std::nullopt;
            arguments.variant = *variant;
        } else if (flag == "--voice" && hasValue) {
            arguments.voice = argv[++i];
        } else if (flag == "--speed" && hasValue) {
            char* end = nullptr;
            arguments.speed = std::strtof(argv[++i], &end);
            if (*end != '\0' || !(arguments.speed > 0.0f)) return std::nullopt;
        } else if (flag == "--models" && hasValue) {
            arguments.models = argv[++i];
        } else if (flag == "--phonemes") {
            arguments.isPhonemes = true;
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

void print(const std::string& phonemes, const KokoroAneSynthesisResult& result) {
    std::cout << "phonemes " << phonemes << "\n";
    std::printf("tokens %lld frames %lld samples %zu seconds %.3f\n", static_cast<long long>(result.encoderTokens),
                static_cast<long long>(result.acousticFrames), result.samples.size(), result.durationSeconds());
    const double times[] = {result.timings.albert, result.timings.postAlbert, result.timings.alignment,
                            result.timings.prosody, result.timings.noise,      result.timings.vocoder,
                            result.timings.tail};
    for (const KokoroAneStage stage : KokoroAneStage::allCases()) {
        std::printf("stage %s %.3f\n", std::string(stage.rawValue()).c_str(), times[stage.value()]);
    }
}

int run(const Arguments& arguments) {
    ModelHub::setOfflineMode(!arguments.isOnline);
    KokoroAneManager manager(arguments.variant, {.directory = arguments.models});
    const std::string phonemes = arguments.isPhonemes ? arguments.text : manager.phonemes(arguments.text);
    const KokoroAneSynthesisResult result =
        arguments.isPhonemes ? manager.synthesizeFromPhonemesDetailed(phonemes, arguments.voice, arguments.speed)
                             : manager.synthesizeDetailed(arguments.text, arguments.voice, arguments.speed);
    // The manager's WAV rule: peak-normalised except for Japanese.
    const std::vector<uint8_t> wav = AudioWAV::data(result.samples, result.sampleRate,
                                                    arguments.variant != KokoroAneVariant::japanese);
    std::ofstream out(arguments.output, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(wav.data()), static_cast<std::streamsize>(wav.size()));
    if (!out.flush()) {
        std::cerr << "kokorosay: cannot write " << arguments.output << "\n";
        return 1;
    }
    print(phonemes, result);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::optional<Arguments> arguments = parse(argc, argv);
    if (!arguments) return usage();
    try {
        return run(*arguments);
    } catch (const std::exception& error) {
        std::cerr << "kokorosay: " << error.what() << "\n";
        return 1;
    }
}
