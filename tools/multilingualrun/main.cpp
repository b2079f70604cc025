// Streams an audio file through a multilingual variant folder chunk by chunk, printing each
// partial transcript, then the final text, the detected language and the token timings.
// `multilingualrun --help` lists the options.

#include "Sonalith/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronMultilingualAsrManager.hpp"
#include "common/AudioFiles.hpp"
#include "common/CommandLine.hpp"

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

namespace {

using namespace sonalith::tools;

const ToolSpec& spec() {
    static const ToolSpec tool{
        .name = "multilingualrun",
        .usages = {"[options] <variant-folder> <audio-file>"},
        .description =
            "Streams <audio-file> (converted to 16 kHz mono) through the multilingual variant in\n"
            "<variant-folder>, chunk by chunk. Without real weights:\n"
            "  multilingualset --demo-wav demo.wav v && multilingualrun v demo.wav\n"
            "\n"
            "Output lines:\n"
            "  partial: <text>\n"
            "  text: <final text>\n"
            "  language: <detected language or (none)>\n"
            "  <start>-<end> <token id> <token>   one per token",
        .options = {textOption("--language", "CODE", "the language to decode (default: detected)"),
                    flagOption("--forced-prefix", "force the language prefix"),
                    flagOption("--punctuate", "append terminal punctuation")}};
    return tool;
}

int run(const CommandLine& line) {
    line.expectPositional({"<variant-folder>", "<audio-file>"});
    sonalith::StreamingNemotronMultilingualAsrManager recognizer;
    recognizer.loadModels(line.positional()[0]);
    if (const auto language = line.text("--language")) recognizer.setLanguage(language);
    if (line.has("--forced-prefix")) recognizer.setForcedPrefix(true);
    recognizer.setAppendTerminalPunctuation(line.has("--punctuate"));
    recognizer.setPartialCallback([](const std::string& text) { std::cout << "partial: " << text << std::endl; });
    const std::vector<float> samples = readAudioFile(line.positional()[1]);
    const auto step = static_cast<size_t>(recognizer.config().chunkSamples());
    for (size_t at = 0; at < samples.size(); at += step) {
        recognizer.process(std::span<const float>(samples.data() + at, std::min(step, samples.size() - at)));
    }
    const auto result = recognizer.finishWithTokenTimings();
    std::cout << "text: " << result.text << "\n";
    std::cout << "language: " << recognizer.lastDecodeStats().detectedLanguage.value_or("(none)") << "\n";
    for (const auto& timing : result.timings) {
        std::printf("%.2f-%.2f %lld %s\n", timing.startTime, timing.endTime, static_cast<long long>(timing.tokenId),
                    timing.token.c_str());
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) { return runTool(spec(), argc, argv, run); }
