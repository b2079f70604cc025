// Context biasing from the command line: writes the tiny CTC model set with a demo, spots a
// vocabulary's terms in an audio file, and rescores a recogniser's transcript against a
// vocabulary. `ctcspot --help` lists the commands and options.

#include "Platform/Base/AtomicFileWrite.hpp"
#include "Sonalith/ASR/Parakeet/SlidingWindow/CTC/ARPALanguageModel.hpp"
#include "Sonalith/ASR/Parakeet/SlidingWindow/CTC/CtcBeamSearch.hpp"
#include "Sonalith/ASR/Parakeet/SlidingWindow/CTC/CtcGreedyDecoder.hpp"
#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/ContextBiasingConstants.hpp"
#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/VocabularyRescorer.hpp"
#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcKeywordSpotter.hpp"
#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcTokenizer.hpp"
#include "Platform/Base/PrintableText.hpp"
#include "Support/CtcModelSet.hpp"
#include "common/AudioFiles.hpp"
#include "common/CommandLine.hpp"
#include "ctcspot/TranscriptTimings.hpp"

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace sonalith;
using namespace sonalith::tools;

const std::vector<std::string> kSpotOptions{"--min-score", "--greedy", "--beam", "--candidates", "--lm", "--lm-weight",
                                            "--word-bonus"};

std::vector<std::string> variantNames() {
    std::vector<std::string> names;
    for (const auto& variant : testsupport::ctcSetVariants()) names.push_back(variant.name);
    return names;
}

const ToolSpec& spec() {
    static const ToolSpec tool{
        .name = "ctcspot",
        .usages = {"write-set [--variant NAME] <folder>", "spot [options] <model-folder> <vocabulary-file> <audio-file>",
                   "rescore <model-folder> <vocabulary-file> <audio-file> <timings-file>"},
        .description =
            "write-set writes the tiny CTC set (both bundles, vocab.json, tokenizer.json) into <folder>, with\n"
            "a demo: demo.wav (\"Kubernetes\" spoken), vocabulary.txt (the term) and timings.txt (a transcript\n"
            "that heard \"cube er netes\").\n"
            "spot prints every vocabulary term spotted in the audio (converted to 16 kHz mono) with its score\n"
            "and times; --greedy and --beam also print the decoded text.\n"
            "rescore corrects a recogniser's transcript against the vocabulary on the CTC scores of the same\n"
            "audio and prints each change and the new text. <timings-file> holds the recogniser's tokens,\n"
            "one \"<start seconds>-<end seconds> <token id> <token>\" per line (as multilingualrun prints them);\n"
            "a token beginning with \"\u2581\" starts a word.\n"
            "  ctcspot write-set c && ctcspot rescore c c/vocabulary.txt c/demo.wav c/timings.txt\n"
            "\n"
            "Output lines:\n"
            "  spot:     <frames> frames of <seconds> s, then <term> score <s> frames <a>-<b> <start>-<end> s\n"
            "  rescore:  heard <text>, change <words> -> <term> (<reason>) per change, text <new text>",
        .options = {choiceOption("--variant", "NAME", "write-set: the bundle layout", variantNames()),
                    numberOption("--min-score", "S", "spot: the lowest score reported", -1000.0, 1000.0),
                    flagOption("--greedy", "spot: also print the greedy decoding"),
                    countOption("--beam", "WIDTH", "spot: also print the beam-search decoding of this width", 1, 1000),
                    countOption("--candidates", "N", "spot, with --beam: tokens tried per frame", 1, 1000),
                    pathOption("--lm", "FILE.arpa", "spot, with --beam: an ARPA language model"),
                    numberOption("--lm-weight", "W", "spot, with --beam and --lm: the language model's weight", 0.0, 10.0),
                    numberOption("--word-bonus", "B", "spot, with --beam: the bonus per word", -100.0, 100.0)}};
    return tool;
}

CustomVocabularyContext withCtcTokenIds(CustomVocabularyContext vocabulary, const CtcTokenizer& tokenizer) {
    std::vector<CustomVocabularyTerm> terms;
    for (const CustomVocabularyTerm& term : vocabulary.terms) {
        std::vector<int64_t> ids = tokenizer.encode(term.text());
        if (!ids.empty()) {
            terms.emplace_back(term.text(), term.weight(), term.aliases(), std::nullopt, std::move(ids), term.minSimilarity());
        }
    }
    vocabulary.terms = std::move(terms);
    return vocabulary;
}

CustomVocabularyContext loadVocabulary(const fs::path& modelFolder, const fs::path& file) {
    return withCtcTokenIds(CustomVocabularyContext::loadVocabularyFile(file), *CtcTokenizer::load(modelFolder));
}

void writeDemo(const fs::path& folder) {
    writeLevelClip(folder / "demo.wav", testsupport::ctcClip({-1, -1, -1, -1, -1, 28, 29, 30, 31}, 16000));
    writeAtomically(folder / "vocabulary.txt", "Kubernetes\n");
    const std::vector<TokenTiming> heard{{"\u2581cu", 32, 0.40, 0.44, 1}, {"be", 33, 0.44, 0.48, 1},
                                         {"\u2581er", 34, 0.48, 0.56, 1}, {"\u2581net", 35, 0.56, 0.64, 1},
                                         {"es", 31, 0.64, 0.72, 1}};
    writeAtomically(folder / "timings.txt", timingsText(heard));
}

int writeSet(const CommandLine& line) {
    line.expectPositional({"write-set", "<folder>"});
    line.refuseAll(kSpotOptions, "write-set");
    testsupport::CtcSetOptions options;
    if (const auto name = line.text("--variant")) {
        const auto& variants = testsupport::ctcSetVariants();
        options = *std::find_if(variants.begin(), variants.end(), [&](const auto& variant) { return variant.name == *name; });
    }
    const fs::path folder = line.positional()[1];
    testsupport::writeCtcSet(folder, options);
    writeDemo(folder);
    std::cout << "wrote the tiny CTC set (" << options.name << ") and its demo to " << folder.string() << "\n";
    return 0;
}

// The library takes a file without n-grams as an empty model, with a warning; asked for by name,
// such a model would leave the beam search without the language model the user chose.
ARPALanguageModel languageModel(const fs::path& file) {
    ARPALanguageModel model = ARPALanguageModel::load(file);
    if (model.unigrams.empty() && model.bigrams.empty()) {
        throw std::runtime_error("--lm " + printableText(file.string()) +
                                 ": no 1-grams or 2-grams read; not an ARPA language model");
    }
    return model;
}

void printBeam(const CommandLine& line, const CtcKeywordSpotter::SpotKeywordsResult& result, const CtcModels& models,
               int64_t blankId, const std::optional<ARPALanguageModel>& lm) {
    const auto width = line.count("--beam");
    if (!width) return;
    const std::string text = ctcBeamSearch(result.logProbs, models.vocabulary, lm ? &*lm : nullptr, static_cast<int>(*width),
                                           static_cast<float>(line.number("--lm-weight").value_or(0.5)),
                                           static_cast<float>(line.number("--word-bonus").value_or(0.0)), blankId,
                                           static_cast<int>(line.count("--candidates").value_or(8)));
    std::printf("beam: %s\n", text.c_str());
}

int spot(const CommandLine& line) {
    line.expectPositional({"spot", "<model-folder>", "<vocabulary-file>", "<audio-file>"});
    line.refuseAll({"--variant"}, "spot");
    for (const char* option : {"--candidates", "--lm", "--word-bonus"}) line.requireWith(option, "--beam");
    line.requireWith("--lm-weight", "--lm");
    // Read first, so that a file that is no language model fails the run before anything is printed.
    const auto lmFile = line.text("--lm");
    const std::optional<ARPALanguageModel> lm = lmFile ? std::optional(languageModel(*lmFile)) : std::nullopt;
    const std::vector<std::string>& paths = line.positional();
    const CtcModels models = CtcModels::loadDirect(paths[1], CtcModelVariant::ctc110m);
    const CustomVocabularyContext vocabulary = loadVocabulary(paths[1], paths[2]);
    const std::vector<float> samples = readAudioFile(paths[3]);
    const auto blankId = static_cast<int64_t>(models.vocabulary.size());
    const CtcKeywordSpotter spotter(models, blankId);
    const auto minScore = line.number("--min-score");
    const auto result = spotter.spotKeywordsWithLogProbs(
        samples, vocabulary, minScore ? std::optional<float>(static_cast<float>(*minScore)) : std::nullopt);
    std::printf("%lld frames of %.4f s\n", static_cast<long long>(result.totalFrames), result.frameDuration);
    for (const auto& detection : result.detections) {
        std::printf("%s\tscore %.3f\tframes %lld-%lld\t%.3f-%.3f s\n", detection.term.text().c_str(), detection.score,
                    static_cast<long long>(detection.startFrame), static_cast<long long>(detection.endFrame),
                    detection.startTime, detection.endTime);
    }
    if (line.has("--greedy")) std::printf("greedy: %s\n", ctcGreedyDecode(result.logProbs, models.vocabulary, blankId).c_str());
    printBeam(line, result, models, blankId, lm);
    return 0;
}

int rescore(const CommandLine& line) {
    line.expectPositional({"rescore", "<model-folder>", "<vocabulary-file>", "<audio-file>", "<timings-file>"});
    line.refuseAll(kSpotOptions, "rescore");
    line.refuseAll({"--variant"}, "rescore");
    const std::vector<std::string>& paths = line.positional();
    const CtcModels models = CtcModels::loadDirect(paths[1], CtcModelVariant::ctc110m);
    const CustomVocabularyContext vocabulary = loadVocabulary(paths[1], paths[2]);
    const TranscriptTimings heard = TranscriptTimings::load(paths[4]);
    const CtcKeywordSpotter spotter(models, static_cast<int64_t>(models.vocabulary.size()));
    const auto spotted = spotter.spotKeywordsWithLogProbs(readAudioFile(paths[3]), vocabulary);
    const VocabularyRescorer rescorer =
        VocabularyRescorer::create(spotter, vocabulary, VocabularyRescorer::Config::defaultConfig(), fs::path(paths[1]));
    const VocabSizeConfig tier = ContextBiasingConstants::rescorerConfig(static_cast<int64_t>(vocabulary.terms.size()));
    const auto output = rescorer.ctcTokenRescore(heard.text, heard.tokens, spotted.logProbs, spotted.frameDuration, tier.cbw,
                                                 0.5, std::max(vocabulary.minSimilarity, tier.minSimilarity));
    std::printf("heard %s\n", heard.text.c_str());
    for (const auto& change : output.replacements) {
        if (!change.shouldReplace || !change.replacementWord) continue;
        std::printf("change %s -> %s (%s)\n", change.originalWord.c_str(), change.replacementWord->c_str(), change.reason.c_str());
    }
    std::printf("text %s\n", output.text.c_str());
    return 0;
}

int run(const CommandLine& line) {
    const std::string command = line.positional().empty() ? "" : line.positional()[0];
    if (command == "write-set") return writeSet(line);
    if (command == "spot") return spot(line);
    if (command == "rescore") return rescore(line);
    throw UsageError(command.empty() ? "needs a command: write-set, spot or rescore"
                                     : "unknown command \"" + command + "\" (write-set, spot or rescore)");
}

}  // namespace

int main(int argc, char** argv) { return runTool(spec(), argc, argv, run); }
