// Streams an audio file through a multilingual variant folder chunk by chunk, printing each
// partial transcript, then the final text, the detected language and the token timings; writes
// the tiny variant and a demo clip too. `multilingualrun --help` lists the options.

#include "Sonalith/ASR/Parakeet/Streaming/Nemotron/NemotronMultilingualStreamingConfig.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronMultilingualAsrManager.hpp"
#include "Sonalith/Shared/StringUtils.hpp"
#include "Support/EouModelSet.hpp"
#include "Support/NemotronMultilingualModelSet.hpp"
#include "common/AudioFiles.hpp"
#include "common/CommandLine.hpp"
#include "common/SetWriting.hpp"
#include "common/ToolOptions.hpp"

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace sonalith;
using namespace sonalith::tools;

constexpr const char* kMetadataFile = "metadata.json";

const ToolSpec& spec() {
    static const ToolSpec tool{
        .name = "multilingualrun",
        .usages = {"--models DIR [--language CODE] [--forced-prefix] [--punctuate] <audio-file>", "--models DIR --list",
                   "--write-set DIR [--speculative K] [--fused b1|b2|b3] [--stateful]"},
        .description =
            "Streams <audio-file> (converted to 16 kHz mono) through the multilingual variant in --models DIR\n"
            "(\"metadata.json\", \"tokenizer.json\" and its models), chunk by chunk. The languages are the set's own:\n"
            "--list prints their codes, and --language takes one of them. Without real weights:\n"
            "  multilingualrun --write-set m\n"
            "  multilingualrun --models m m/demo.wav\n"
            "\n"
            "Output lines:\n"
            "  partial <text>\n"
            "  final <text>\n"
            "  language <detected language or (none)>\n"
            "  <start>-<end> <token id> <token>   one per token",
        .options = {modelsOption("the multilingual variant"),
                    withDefault(textOption("--language", "CODE", "the language to decode, one of the set's codes"),
                                "none: the model detects it"),
                    flagOption("--list", "print the language codes of the set in --models, one per line, and stop"),
                    flagOption("--forced-prefix", "force the language prefix"),
                    flagOption("--punctuate", "append terminal punctuation"),
                    writeSetOption("and DIR/demo.wav, a clip whose transcript is \"hello world how\" in English"),
                    withDefault(countOption("--speculative", "K", "with --write-set: also write the batched joint of K candidates",
                                            1, 64),
                                "none written"),
                    withDefault(choiceOption("--fused", "KIND", "with --write-set: also write a fused decoder and joint",
                                             {"b1", "b2", "b3"}),
                                "none written"),
                    flagOption("--stateful", "with --write-set: write the stateful encoder")},
        .takesFileNames = true};
    return tool;
}

const std::vector<std::string> kWriteSetOnly{"--speculative", "--fused", "--stateful"};

std::vector<float> demoClip() {
    std::vector<int> bands(40, 0);
    bands[3] = 60;   // hello
    bands[17] = 66;  // world
    bands[30] = 72;  // how
    return testsupport::eouClip(bands, 3 * testsupport::kMultilingualChunkSamples);
}

int writeSet(const CommandLine& line) {
    line.expectPositional({});
    line.refuseAll({"--models", "--language", "--list", "--forced-prefix", "--punctuate"}, "--write-set");
    const fs::path folder = *line.text("--write-set");
    testsupport::MultilingualSetOptions options;
    if (const auto k = line.count("--speculative")) options.batchedJointK = *k;
    const std::string fused = line.text("--fused").value_or("");
    options.writeDecoderJoint = fused == "b1";
    options.writeDecoderJointArgmax = fused == "b2";
    options.writeDecoderJointNoEncProj = fused == "b3";
    options.statefulEncoder = line.has("--stateful");
    // The set's names follow the options: what the folder holds of them is refused once written.
    writeSetInto(line, [&](const fs::path& set) {
        std::vector<fs::path> written;
        for (const std::string& name : testsupport::writeMultilingualSet(set, options)) written.push_back(set / name);
        writeWavFile(set / "demo.wav", demoClip(), 16000.0, false);
        written.push_back(set / "demo.wav");
        return written;
    });
    printTryCommand({"multilingualrun", "--models", folder.string(), (folder / "demo.wav").string()});
    return 0;
}

std::string joined(const std::vector<std::string>& words) { return StringUtils::joined(words, ", "); }

std::vector<std::string> languageCodes(const NemotronMultilingualStreamingConfig& config) {
    std::vector<std::string> codes;
    for (const auto& [code, id] : config.promptDictionary) codes.push_back(code);
    return codes;
}

// The variant's prompt table names the languages it was trained with; any other code would
// silently decode with the default prompt, as if no language had been asked for.
void requireKnownLanguage(const NemotronMultilingualStreamingConfig& config, const std::string& language) {
    if (config.knownPromptId(language)) return;
    throw UsageError("--language must be one of the set's languages, " + joined(languageCodes(config)) + " (got " +
                     language + ")");
}

// A model stands in the folder compiled or as a package, which the recogniser compiles.
bool holdsModel(const fs::path& folder, const std::string& stem) {
    std::error_code error;
    return fs::exists(folder / (stem + ".mlmodelc"), error) || fs::exists(folder / (stem + ".mlpackage"), error);
}

// What a run reads from `folder`: the metadata, the tokenizer, the encoder, and the decoder with
// the joint unless a fused model stands in for both.
std::vector<std::string> filesARunReads(const fs::path& folder) {
    std::vector<std::string> files{kMetadataFile, "tokenizer.json", "encoder.mlmodelc"};
    const bool isFused = holdsModel(folder, "decoder_joint") || holdsModel(folder, "decoder_joint_argmax") ||
                         holdsModel(folder, "decoder_joint_noencproj");
    if (!isFused) files.insert(files.end(), {"decoder.mlmodelc", "joint.mlmodelc"});
    return files;
}

// The folder given with --models, refused before any model loads when it lacks one of `wanted`:
// the recogniser names only the first file it misses, and a folder without the joint loads
// whole and then fails the first chunk as "not initialized".
fs::path variantFolder(const CommandLine& line, const std::vector<std::string>& wanted) {
    const fs::path folder = requiredModelsFolder(line, "multilingualrun --write-set DIR");
    std::vector<std::string> missing;
    for (const std::string& name : wanted) {
        const fs::path path(name);
        std::error_code error;
        const bool isThere = path.extension() == ".mlmodelc" ? holdsModel(folder, path.stem().string())
                                                             : fs::exists(folder / path, error);
        if (!isThere) missing.push_back(name);
    }
    if (missing.empty()) return folder;
    throw std::runtime_error(incompleteSetAdvice("multilingual variant", missing, wanted.size(), folder,
                                                 "multilingualrun --write-set " + folder.string(), false));
}

int listLanguages(const CommandLine& line) {
    line.expectPositional({});
    line.refuseAll({"--language", "--forced-prefix", "--punctuate"}, "--list");
    const auto config = NemotronMultilingualStreamingConfig::fromFile(variantFolder(line, {kMetadataFile}) / kMetadataFile);
    for (const std::string& code : languageCodes(config)) std::cout << code << "\n";
    return 0;
}

int run(const CommandLine& line) {
    if (line.has("--write-set")) return writeSet(line);
    for (const std::string& option : kWriteSetOnly) line.requireWith(option, "--write-set");
    if (line.has("--list")) return listLanguages(line);
    line.expectPositional({"<audio-file>"});
    const fs::path folder = requiredModelsFolder(line, "multilingualrun --write-set DIR");
    StreamingNemotronMultilingualAsrManager recognizer;
    recognizer.loadModels(variantFolder(line, filesARunReads(folder)));
    if (const auto language = line.text("--language")) {
        requireKnownLanguage(recognizer.config(), *language);
        recognizer.setLanguage(language);
    }
    if (line.has("--forced-prefix")) recognizer.setForcedPrefix(true);
    recognizer.setAppendTerminalPunctuation(line.has("--punctuate"));
    recognizer.setPartialCallback([](const std::string& text) { std::cout << "partial " << text << std::endl; });
    const std::vector<float> samples = readAudioFile(line.positional()[0]);
    const auto step = static_cast<size_t>(recognizer.config().chunkSamples());
    for (size_t at = 0; at < samples.size(); at += step) {
        recognizer.process(std::span<const float>(samples.data() + at, std::min(step, samples.size() - at)));
    }
    const auto result = recognizer.finishWithTokenTimings();
    std::cout << "final " << result.text << "\n";
    std::cout << "language " << recognizer.lastDecodeStats().detectedLanguage.value_or("(none)") << "\n";
    for (const auto& timing : result.timings) {
        std::printf("%.2f-%.2f %lld %s\n", timing.startTime, timing.endTime, static_cast<long long>(timing.tokenId),
                    timing.token.c_str());
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) { return runTool(spec(), argc, argv, run); }
