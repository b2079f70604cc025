// Transcribes an audio file with one of the offline recognisers (Cohere, Paraformer,
// SenseVoice), and writes their tiny test sets with a demo recording for trying it without
// real weights.
//
//   offlinerun cohere [--language en] [--variant v2|v1] [--max-new-tokens N] <audio-file> <models-directory>
//   offlinerun paraformer [--precision fp16|int8] <audio-file> <models-directory>
//   offlinerun sensevoice [--precision fp16|int8|fp32] [--language N] [--textnorm N] <audio-file> <models-directory>
//   offlinerun --write-set cohere|paraformer|sensevoice <models-directory>
//
// The models are read from <models-directory> as they lie there, never downloaded (Cohere:
// "cohere_encoder.mlmodelc", the decoder variant, "vocab.json"; the others: their set's bundles
// and "vocab.json"). --write-set also writes "demo.wav" there, whose transcript it prints.
// Prints the transcript on one line; errors go to standard error with exit status 1.

#include "Platform/ModelRuntime/ModelConfiguration.hpp"
#include "Sonalith/ASR/Cohere/CohereMelSpectrogram.hpp"
#include "Sonalith/ASR/Cohere/CoherePipeline.hpp"
#include "Sonalith/ASR/Paraformer/ParaformerManager.hpp"
#include "Sonalith/ASR/SenseVoice/SenseVoiceManager.hpp"
#include "Sonalith/Shared/AudioConverter.hpp"
#include "Sonalith/Shared/AudioWAV.hpp"
#include "Support/CohereModelSet.hpp"
#include "Support/OfflineAsrModelSets.hpp"
#include "Support/TestFiles.hpp"

#include <charconv>
#include <exception>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace sonalith;

int usage() {
    std::cerr << "usage: offlinerun cohere [--language en] [--variant v2|v1] [--max-new-tokens N] <audio-file> <models-directory>\n"
                 "       offlinerun paraformer [--precision fp16|int8] <audio-file> <models-directory>\n"
                 "       offlinerun sensevoice [--precision fp16|int8|fp32] [--language N] [--textnorm N] <audio-file> <models-directory>\n"
                 "       offlinerun --write-set cohere|paraformer|sensevoice <models-directory>\n";
    return 2;
}

struct Arguments {
    std::map<std::string, std::string> options;
    std::vector<std::string> positional;
};

std::optional<Arguments> parse(int argc, char** argv) {
    Arguments arguments;
    for (int i = 2; i < argc; ++i) {
        const std::string word = argv[i];
        if (word.starts_with("--")) {
            if (i + 1 >= argc) return std::nullopt;
            arguments.options[word.substr(2)] = argv[++i];
        } else {
            arguments.positional.push_back(word);
        }
    }
    if (arguments.positional.size() != 2) return std::nullopt;
    return arguments;
}

std::optional<int> number(const Arguments& arguments, const std::string& name, int fallback) {
    auto found = arguments.options.find(name);
    if (found == arguments.options.end()) return fallback;
    int value = 0;
    const auto [end, error] = std::from_chars(found->second.data(), found->second.data() + found->second.size(), value);
    if (error != std::errc() || end != found->second.data() + found->second.size()) return std::nullopt;
    return value;
}

std::string option(const Arguments& arguments, const std::string& name, const std::string& fallback) {
    auto found = arguments.options.find(name);
    return found == arguments.options.end() ? fallback : found->second;
}

std::string runCohere(const Arguments& arguments, const std::vector<float>& samples, const fs::path& models) {
    const auto language = CohereAsrConfig::Language::fromRawValue(option(arguments, "language", "en"));
    const std::string variant = option(arguments, "variant", "v2");
    const auto maxNewTokens = number(arguments, "max-new-tokens", 98);
    if (!language || (variant != "v2" && variant != "v1") || !maxNewTokens || *maxNewTokens < 0) {
        throw std::invalid_argument("bad --language, --variant or --max-new-tokens");
    }
    const auto loaded = CoherePipeline::loadModels(models, models, models,
                                                   variant == "v2" ? CoherePipeline::DecoderVariant::v2 : CoherePipeline::DecoderVariant::v1,
                                                   ml::ComputeUnits::all);
    const CoherePipeline pipeline(std::make_shared<const CohereMelSpectrogram>(CohereMelSpectrogram::Config{}));
    return pipeline.transcribeLong(samples, loaded, *language, *maxNewTokens).text;
}

std::string runParaformer(const Arguments& arguments, const std::vector<float>& samples, const fs::path& models) {
    const auto precision = ParaformerPrecision::fromRawValue(option(arguments, "precision", "fp16"));
    if (!precision) throw std::invalid_argument("bad --precision");
    return ParaformerManager(ParaformerModels::load(models, *precision)).transcribe(samples);
}

std::string runSenseVoice(const Arguments& arguments, const std::vector<float>& samples, const fs::path& models) {
    const auto precision = SenseVoiceEncoderPrecision::fromRawValue(option(arguments, "precision", "fp16"));
    const auto language = number(arguments, "language", 0);
    const auto textNorm = number(arguments, "textnorm", 15);
    if (!precision || !language || !textNorm) throw std::invalid_argument("bad --precision, --language or --textnorm");
    return SenseVoiceManager(SenseVoiceModels::load(models, *precision), *language, *textNorm).transcribe(samples);
}

void writeWav(const fs::path& file, const std::vector<float>& samples) {
    const auto bytes = AudioWAV::data(samples, 16000, false);
    testsupport::writeFile(file, std::string(bytes.begin(), bytes.end()));
}

int writeSet(const std::string& engine, const fs::path& folder) {
    if (engine == "cohere") {
        testsupport::writeCohereSet(folder);
        const std::vector<int> codes{1, 2, 3, 4, 5};
        writeWav(folder / "demo.wav", testsupport::cohereClip(codes, 48000));
        std::cout << testsupport::cohereTranscript(codes) << "\n";
    } else if (engine == "paraformer" || engine == "sensevoice") {
        engine == "paraformer" ? testsupport::writeParaformerSet(folder) : testsupport::writeSenseVoiceSet(folder);
        writeWav(folder / "demo.wav", testsupport::offlineClip(testsupport::paraformerFrames({3, 4, 5, 6})));
        std::cout << "hello world\u4f60\u597d\n";
    } else {
        return usage();
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string command = argv[1];
    try {
        if (command == "--write-set") return argc == 4 ? writeSet(argv[2], argv[3]) : usage();
        const auto arguments = parse(argc, argv);
        if (!arguments) return usage();
        const std::vector<float> samples = AudioConverter().resampleAudioFile(arguments->positional[0]);
        const fs::path models = arguments->positional[1];
        if (command == "cohere") {
            std::cout << runCohere(*arguments, samples, models) << "\n";
        } else if (command == "paraformer") {
            std::cout << runParaformer(*arguments, samples, models) << "\n";
        } else if (command == "sensevoice") {
            std::cout << runSenseVoice(*arguments, samples, models) << "\n";
        } else {
            return usage();
        }
    } catch (const std::exception& error) {
        std::cerr << "offlinerun: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
