// Context biasing from the command line: writes the tiny CTC model set with a demo, spots a
// vocabulary's terms in an audio file, and rescores a recogniser's transcript against a
// vocabulary. `ctcspot --help` lists the commands, the options and the files' formats.

#include "Platform/Base/AtomicFileWrite.hpp"
#include "Platform/Base/PrintableText.hpp"
#include "Sonalith/ASR/Parakeet/SlidingWindow/CTC/ARPALanguageModel.hpp"
#include "Sonalith/ASR/Parakeet/SlidingWindow/CTC/CtcBeamSearch.hpp"
#include "Sonalith/ASR/Parakeet/SlidingWindow/CTC/CtcGreedyDecoder.hpp"
#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/ContextBiasingConstants.hpp"
#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/VocabularyRescorer.hpp"
#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcKeywordSpotter.hpp"
#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcModels.hpp"
#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcTokenizer.hpp"
#include "Sonalith/Shared/DecimalText.hpp"
#include "Support/CtcModelSet.hpp"
#include "common/AudioFiles.hpp"
#include "common/CommandLine.hpp"
#include "common/SetWriting.hpp"
#include "common/ToolOptions.hpp"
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

// Options that only `spot` reads; `--write-set` and `rescore` refuse every one of them.
const std::vector<std::string> kSpotOptions{"--min-score", "--greedy", "--beam", "--candidates", "--lm", "--lm-weight",
                                            "--word-bonus"};

// The set's files, which --write-set writes and --models must hold, in the names the library reads,
// and the demo written beside them.
const std::vector<std::string> kSetFiles{"MelSpectrogram.mlmodelc", "AudioEncoder.mlmodelc", "vocab.json", "tokenizer.json"};
// `writeSet` appends these to `kSetFiles` to list every path the callback wrote.
const std::vector<std::string> kDemoFiles{"demo.wav", "vocabulary.txt", "timings.txt"};

// The defaults the decoders use when an option is left out, written once for the help and the run.
constexpr int kDefaultCandidates = 8;
constexpr double kDefaultLmWeight = 0.5;
constexpr double kDefaultWordBonus = 0.0;

// Where the library keeps the CTC set it fetches: the Models folder's CTC 110M folder.
fs::path defaultModelsFolder() { return CtcModels::defaultCacheDirectory(CtcModelVariant::ctc110m); }

// The layouts are returned in testsupport's order; the first one is shown as `--layout`'s default.
std::vector<std::string> layoutNames() {
    std::vector<std::string> names;
    for (const auto& variant : testsupport::ctcSetVariants()) names.push_back(variant.name);
    return names;
}

// The spec is built on the first call and kept for the rest of the process, so `layoutNames()`
// runs only then.
const ToolSpec& spec() {
    static const ToolSpec tool{
        .name = "ctcspot",
        .usages = {"--write-set DIR [--layout NAME]",
                   "spot [--models DIR] [--min-score S] [--greedy] [--beam WIDTH ...] <vocabulary-file> <audio-file>",
                   "rescore [--models DIR] <vocabulary-file> <audio-file> <timings-file>"},
        .description =
            "--write-set writes the tiny CTC set (MelSpectrogram.mlmodelc, AudioEncoder.mlmodelc, vocab.json,\n"
            "tokenizer.json) into DIR, with a demo: demo.wav (\"Kubernetes\" spoken), vocabulary.txt (the term)\n"
            "and timings.txt (a transcript that heard \"cube er netes\"). --models DIR reads a set in that layout.\n"
            "spot prints every vocabulary term spotted in the audio (converted to 16 kHz mono) with its score\n"
            "and times; --greedy and --beam also print the decoded text.\n"
            "rescore corrects a recogniser's transcript against the vocabulary on the CTC scores of the same\n"
            "audio and prints each change and the new text.\n"
            "  ctcspot --write-set m && ctcspot rescore --models m m/vocabulary.txt m/demo.wav m/timings.txt\n"
            "\n"
            "<vocabulary-file>, UTF-8, is plain text or JSON (JSON when its first character other than a space,\n"
            "tab or line break is \"{\"). Plain text holds one term per line, then, after a colon, the other\n"
            "spellings it may be heard as, separated by commas; blank lines and lines starting with \"#\" are\n"
            "skipped, and every term weighs 10:\n"
            "    # products\n"
            "    Kubernetes\n"
            "    Acme Corp: acme, ACME corp\n"
            "JSON: {\"terms\": [{\"text\": \"Kubernetes\", \"weight\": 10, \"aliases\": [\"k8s\"]}], \"minTermLength\": 3}\n"
            "with optional \"alpha\", \"minCtcScore\", \"minSimilarity\" and \"minCombinedConfidence\"; only \"terms\"\n"
            "and each term's \"text\" are required. A term shorter than minTermLength characters (default 3)\n"
            "is neither spotted nor proposed.\n"
            "<timings-file> holds the recogniser's tokens, one \"<start seconds>-<end seconds> <token id> <token>\"\n"
            "per line, e.g. \"0.40-0.44 32 \u2581cu\" (as multilingualrun prints them); a token beginning with\n"
            "\"\u2581\" starts a word; blank lines are skipped.\n"
            "\n"
            "Output lines:\n"
            "  spot:     <frames> frames of <seconds> s, then <term> score <s> frames <a>-<b> <start>-<end> s\n"
            "  rescore:  heard <text>, change <words> -> <term> (<reason>) per change, text <new text>",
        .options = {writeSetOption("with demo.wav, vocabulary.txt and timings.txt"),
                    withDefault(choiceOption("--layout", "NAME", "with --write-set: the bundles' feature layout", layoutNames()),
                                layoutNames().front()),
                    modelsOption("the CTC set, as --write-set writes it", defaultModelsFolder().string()),
                    withDefault(numberOption("--min-score", "S",
                                             "spot: the score a term must reach; each of its tokens beyond the third "
                                             "lowers that bar by 1",
                                             -1000.0, 1000.0),
                                decimalText(ContextBiasingConstants::defaultMinSpotterScore) + " for every term, not lowered"),
                    flagOption("--greedy", "spot: also print the greedy decoding"),
                    withDefault(countOption("--beam", "WIDTH", "spot: also print the beam-search decoding of this width", 1, 1000),
                                "no beam search"),
                    withDefault(countOption("--candidates", "N", "spot, with --beam: tokens tried per frame", 1, 1000),
                                std::to_string(kDefaultCandidates)),
                    withDefault(pathOption("--lm", "FILE.arpa", "spot, with --beam: an ARPA language model"), "none"),
                    withDefault(numberOption("--lm-weight", "W", "spot, with --beam and --lm: the language model's weight",
                                             0.0, 10.0),
                                decimalText(kDefaultLmWeight)),
                    withDefault(numberOption("--word-bonus", "B", "spot, with --beam: the bonus per word", -100.0, 100.0),
                                decimalText(kDefaultWordBonus))},
        .takesFileNames = true};
    return tool;
}

// Rebuilds each term with the CTC tokenizer's ids, passing `std::nullopt` in the fourth place. A
// term that encodes to no ids is dropped, so the vocabulary can end up with fewer terms. The
// context is taken by value and only `terms` is replaced, so its other fields pass through
// unchanged.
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

// The folder given with --models, else the library's, refused before any model loads when it
// lacks a file of the set: the user reads at once everything missing and how to get a set, not
// the first bundle's name.
fs::path modelsFolder(const CommandLine& line) {
    // A folder given with `--models` takes precedence; without it, the library's cache folder for
    // the CTC 110M set is checked.
    const fs::path folder = line.text("--models").value_or(defaultModelsFolder().string());
    std::vector<std::string> missing;
    // Passing an `error_code` makes `fs::exists` report failure instead of throwing, so a path
    // that cannot be checked counts as missing.
    std::error_code error;
    for (const std::string& name : kSetFiles) {
        if (!fs::exists(folder / name, error)) missing.push_back(name);
    }
    if (missing.empty()) return folder;
    // Passes the advice every missing name, the set's total file count and the `--write-set`
    // command for that same folder.
    throw std::runtime_error(
        incompleteSetAdvice("CTC set", missing, kSetFiles.size(), folder, "ctcspot --write-set " + folder.string(), false));
}

CustomVocabularyContext loadVocabulary(const fs::path& modelFolder, const fs::path& file) {
    // The tokenizer comes from the same folder as the models, so the term ids are taken from the
    // set that is then used for spotting.
    return withCtcTokenIds(CustomVocabularyContext::loadVocabularyFile(file), *CtcTokenizer::load(modelFolder));
}

void writeDemo(const fs::path& folder) {
    // The clip is built by testsupport from the given list at 16000 samples per second.
    writeLevelClip(folder / "demo.wav", testsupport::ctcClip({-1, -1, -1, -1, -1, 28, 29, 30, 31}, 16000));
    writeAtomically(folder / "vocabulary.txt", "Kubernetes\n");
    // Through `wordsOf`, these five tokens spell "cube er netes": "▁cu"+"be", "▁er", and
    // "▁net"+"es". Their times run back to back from 0.40 to 0.72 s.
    const std::vector<TokenTiming> heard{{"\u2581cu", 32, 0.40, 0.44, 1}, {"be", 33, 0.44, 0.48, 1},
                                         {"\u2581er", 34, 0.48, 0.56, 1}, {"\u2581net", 35, 0.56, 0.64, 1},
                                         {"es", 31, 0.64, 0.72, 1}};
    // Because it is written with `timingsText`, the file is in exactly the form
    // `TranscriptTimings::load` reads.
    writeAtomically(folder / "timings.txt", timingsText(heard));
}

int writeSet(const CommandLine& line) {
    // `--write-set DIR` is an action of its own, so any command or file name is a usage error.
    if (!line.positional().empty()) {
        throw UsageError("--write-set DIR takes no command or file (got \"" + line.positional()[0] + "\")");
    }
    line.refuseAll({"--models"}, "--write-set");
    line.refuseAll(kSpotOptions, "--write-set");
    testsupport::CtcSetOptions options;
    // Without `--layout`, the default-constructed `CtcSetOptions` are used.
    if (const auto name = line.text("--layout")) {
        const auto& variants = testsupport::ctcSetVariants();
        options = *std::find_if(variants.begin(), variants.end(), [&](const auto& variant) { return variant.name == *name; });
    }
    // `run` calls `writeSet` only when `--write-set` is present, so this value exists.
    const fs::path folder = *line.text("--write-set");
    std::vector<fs::path> names(kSetFiles.begin(), kSetFiles.end());
    names.insert(names.end(), kDemoFiles.begin(), kDemoFiles.end());
    // The callback writes into the folder it is given and returns every path it wrote: the four
    // set files and the three demo files.
    writeSetInto(line, [&](const fs::path& set) {
        testsupport::writeCtcSet(set, options);
        writeDemo(set);
        std::vector<fs::path> written;
        for (const fs::path& name : names) written.push_back(set / name);
        return written;
    });
    const std::string m = folder.string();
    // Suggests the rescore run on the demo that was just written, with the three demo files as its
    // arguments.
    printTryCommand({"ctcspot", "rescore", "--models", m, m + "/vocabulary.txt", m + "/demo.wav", m + "/timings.txt"});
    return 0;
}

// The library takes a file without n-grams as an empty model, with a warning; asked for by name,
// such a model would leave the beam search without the language model the user chose.
ARPALanguageModel languageModel(const fs::path& file) {
    ARPALanguageModel model = ARPALanguageModel::load(file);
    // Only unigrams and bigrams are checked; a file that has either one is accepted.
    if (model.unigrams.empty() && model.bigrams.empty()) {
        throw std::runtime_error("--lm " + printableText(file.string()) +
                                 ": no 1-grams or 2-grams read; not an ARPA language model");
    }
    return model;
}

// Does nothing without `--beam`. Options that were left out fall back to the same defaults the
// help prints, and the language model is passed as a pointer that is null when `--lm` was not
// given.
void printBeam(const CommandLine& line, const CtcKeywordSpotter::SpotKeywordsResult& result, const CtcModels& models,
               int64_t blankId, const std::optional<ARPALanguageModel>& lm) {
    const auto width = line.count("--beam");
    if (!width) return;
    const std::string text = ctcBeamSearch(result.logProbs, models.vocabulary, lm ? &*lm : nullptr, static_cast<int>(*width),
                                           static_cast<float>(line.number("--lm-weight").value_or(kDefaultLmWeight)),
                                           static_cast<float>(line.number("--word-bonus").value_or(kDefaultWordBonus)),
                                           blankId, static_cast<int>(line.count("--candidates").value_or(kDefaultCandidates)));
    std::printf("beam: %s\n", text.c_str());
}

int spot(const CommandLine& line) {
    line.expectPositional({"spot", "<vocabulary-file>", "<audio-file>"});
    // The beam-tuning options are refused unless `--beam` is given, and `--lm-weight` is refused
    // unless `--lm` is given; these checks run before any file is touched.
    for (const char* option : {"--candidates", "--lm", "--word-bonus"}) line.requireWith(option, "--beam");
    line.requireWith("--lm-weight", "--lm");
    // Checked before anything loads, so a missing set file is reported before model or audio
    // errors.
    const fs::path folder = modelsFolder(line);
    // Read first, so that a file that is no language model fails the run before anything is printed.
    const auto lmFile = line.text("--lm");
    const std::optional<ARPALanguageModel> lm = lmFile ? std::optional(languageModel(*lmFile)) : std::nullopt;
    const std::vector<std::string>& paths = line.positional();
    const CtcModels models = CtcModels::loadDirect(folder, CtcModelVariant::ctc110m);
    const CustomVocabularyContext vocabulary = loadVocabulary(folder, paths[1]);
    const std::vector<float> samples = readAudioFile(paths[2]);
    // The blank token takes the id one past the vocabulary's last entry; for example, a vocabulary
    // of 1024 entries gives blank id 1024.
    const auto blankId = static_cast<int64_t>(models.vocabulary.size());
    const CtcKeywordSpotter spotter(models, blankId);
    const auto minScore = line.number("--min-score");
    const auto result = spotter.spotKeywordsWithLogProbs(
        samples, vocabulary, minScore ? std::optional<float>(static_cast<float>(*minScore)) : std::nullopt);
    // Prints one header line, then one tab-separated line for each detection.
    std::printf("%lld frames of %.4f s\n", static_cast<long long>(result.totalFrames), result.frameDuration);
    for (const auto& detection : result.detections) {
        std::printf("%s\tscore %.3f\tframes %lld-%lld\t%.3f-%.3f s\n", detection.term.text().c_str(), detection.score,
                    static_cast<long long>(detection.startFrame), static_cast<long long>(detection.endFrame),
                    detection.startTime, detection.endTime);
    }
    // Decodes the log probabilities the spotter already produced, so the model is not run a second
    // time.
    if (line.has("--greedy")) std::printf("greedy: %s\n", ctcGreedyDecode(result.logProbs, models.vocabulary, blankId).c_str());
    printBeam(line, result, models, blankId, lm);
    return 0;
}

int rescore(const CommandLine& line) {
    line.expectPositional({"rescore", "<vocabulary-file>", "<audio-file>", "<timings-file>"});
    // `rescore` tunes nothing, so every spot-only option is refused.
    line.refuseAll(kSpotOptions, "rescore");
    const fs::path folder = modelsFolder(line);
    const std::vector<std::string>& paths = line.positional();
    const CtcModels models = CtcModels::loadDirect(folder, CtcModelVariant::ctc110m);
    const CustomVocabularyContext vocabulary = loadVocabulary(folder, paths[1]);
    const TranscriptTimings heard = TranscriptTimings::load(paths[3]);
    // Uses the same blank id rule as `spot`: one past the vocabulary's last entry.
    const CtcKeywordSpotter spotter(models, static_cast<int64_t>(models.vocabulary.size()));
    // No minimum score is passed here, so spotting uses the spotter's default bar.
    const auto spotted = spotter.spotKeywordsWithLogProbs(readAudioFile(paths[2]), vocabulary);
    const VocabularyRescorer rescorer =
        VocabularyRescorer::create(spotter, vocabulary, VocabularyRescorer::Config::defaultConfig(), folder);
    // The tier is chosen from the term count left after `withCtcTokenIds` has dropped the terms
    // that could not be encoded.
    const VocabSizeConfig tier = ContextBiasingConstants::rescorerConfig(static_cast<int64_t>(vocabulary.terms.size()));
    // The similarity floor is the stricter of the vocabulary's and the tier's; for example, 0.6
    // and 0.5 give 0.6.
    const auto output = rescorer.ctcTokenRescore(heard.text, heard.tokens, spotted.logProbs, spotted.frameDuration, tier.cbw,
                                                 0.5, std::max(vocabulary.minSimilarity, tier.minSimilarity));
    std::printf("heard %s\n", heard.text.c_str());
    for (const auto& change : output.replacements) {
        // Only changes that are accepted and name a replacement word are printed; the rest are
        // skipped silently.
        if (!change.shouldReplace || !change.replacementWord) continue;
        std::printf("change %s -> %s (%s)\n", change.originalWord.c_str(), change.replacementWord->c_str(), change.reason.c_str());
    }
    std::printf("text %s\n", output.text.c_str());
    return 0;
}

int run(const CommandLine& line) {
    if (line.has("--write-set")) return writeSet(line);
    // `--write-set` has already returned above, so `--layout` reaching this point is refused.
    line.requireWith("--layout", "--write-set");
    // With no positional argument, the command is empty and the error asks for one.
    const std::string command = line.positional().empty() ? "" : line.positional()[0];
    if (command == "spot") return spot(line);
    if (command == "rescore") return rescore(line);
    throw UsageError(command.empty() ? "needs a command, spot or rescore, or --write-set DIR"
                                     : "unknown command \"" + command + "\" (spot or rescore, or --write-set DIR)");
}

}  // namespace

// `runTool` receives the spec and `run`, and its result becomes the process's exit status.
int main(int argc, char** argv) { return runTool(spec(), argc, argv, run); }
