// Diarizes an audio file with the streaming or the offline Sortformer diarizer and prints who
// spoke when as RTTM; writes the tiny bundles and a demo recording too. `sortformer --help` lists the
// options.

#include "Platform/ModelRuntime/Model.hpp"
#include "Sonalith/Diarizer/Sortformer/Offline/OfflineSortformerDiarizer.hpp"
#include "Sonalith/Diarizer/Sortformer/SortformerDiarizer.hpp"
#include "Sonalith/Diarizer/Sortformer/SortformerModelFiles.hpp"
#include "Sonalith/ModelNames.hpp"
#include "Support/SortformerModelSet.hpp"
#include "common/AudioFiles.hpp"
#include "common/CommandLine.hpp"
#include "common/SetWriting.hpp"
#include "common/TerminalProgress.hpp"
#include "common/TimelineTurns.hpp"
#include "common/ToolOptions.hpp"

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace sonalith;
using namespace sonalith::tools;

// The library's names for the two bundles, relative to its sortformer folder.
const std::string& streamingBundleName() {
    // Built once on first call and shared by the help text, the bundle lookup and --write-set, so
    // all three name the same folder.
    static const std::string name = ModelNames::Sortformer::fileName(ModelNames::Sortformer::defaultVariant);
    return name;
}

const std::string& offlineBundleName() {
    // The offline bundle is always named for its fp16 precision, whatever the streaming variant
    // is.
    static const std::string name = ModelNames::Sortformer::offlineBundle(ModelNames::Sortformer::ModelPrecision::fp16);
    return name;
}

const ToolSpec& spec() {
    // Static because the description is built by concatenating the bundle names; it is built once
    // and returned by reference on every call.
    static const ToolSpec tool{
        .name = "sortformer",
        .usages = {"[--stream | --offline] --models DIR <audio-file>", "--write-set DIR"},
        .description =
            "Prints who spoke when in <audio-file> (converted to 16 kHz mono) with the streaming Sortformer\n"
            "diarizer (whole recording, or with --stream fed in 0.48 s pieces as a live stream) or, with\n"
            "--offline, the offline one. The streaming bundle is DIR/" + streamingBundleName() + ", the\n"
            "offline one DIR/" + offlineBundleName() + ", as the library's sortformer folder holds\n"
            "them; --models may also name one bundle (\".mlmodelc\", loaded as it is) or a model package\n"
            "(compiled first). Nothing is downloaded. --write-set writes both tiny tone-driven bundles and\n"
            "DIR/demo.wav, 12 s of three tones they understand:\n"
            "  sortformer --write-set m && sortformer --models m m/demo.wav\n"
            "  (the offline one: sortformer --offline --models m m/demo.wav)\n"
            "\n" +
            std::string(kRttmHelp),
        .options = {modelsOption("the streaming and the offline Sortformer bundle (or the path of one bundle)"),
                    flagOption("--stream", "feed the audio in pieces as a live stream"),
                    flagOption("--offline", "use the offline diarizer and its bundle"),
                    writeSetOption("(both bundles, and DIR/demo.wav, 12 s of three tones)")},
        .takesFileNames = true};
    return tool;
}

// A compiled ".mlmodelc" bundle does not count here: only these two extensions are compiled before
// loading.
bool isModelPackage(const fs::path& path) { return path.extension() == ".mlpackage" || path.extension() == ".mlmodel"; }

// The bundle the run needs: --models itself when it names a bundle or a package, else the
// library's name for it inside that folder.
fs::path bundleFor(const fs::path& models, bool isOffline) {
    // A path with a bundle or package extension is returned as given, without checking that it
    // exists; only the folder case is checked below.
    if (models.extension() == ".mlmodelc" || isModelPackage(models)) return models;
    const std::string& name = isOffline ? offlineBundleName() : streamingBundleName();
    // Only a directory of that name counts, since a bundle is a folder; anything else leads to
    // advice naming the --write-set command for this folder.
    if (fs::is_directory(models / name)) return models / name;
    throw std::runtime_error(missingSetAdvice(std::string(isOffline ? "offline" : "streaming") + " Sortformer bundle " + name,
                                              models, "sortformer --write-set " + models.string(), false));
}

// The two diarizers read different inputs ("mel" offline, "chunk" with the cache and FIFO when
// streaming); a bundle of the other kind, or of no Sortformer kind, would only fail at its first
// prediction, naming an input.
void requireKind(const ml::Model& model, const fs::path& bundle, bool isOffline) {
    const ml::ModelDescription& description = model.modelDescription();
    // The kind is judged only by input names: "mel" marks the offline bundle and "chunk" the
    // streaming one.
    const bool readsMel = description.input("mel") != nullptr;
    const bool readsChunk = description.input("chunk") != nullptr;
    if (!readsMel && !readsChunk) {
        std::vector<std::string> inputs;
        // All the bundle's inputs are listed in the error so the user can see what kind of model
        // it is.
        for (const ml::FeatureDescription& input : description.inputs) inputs.push_back(input.name);
        throw std::runtime_error(otherKindOfBundleAdvice(
            bundle, "a Sortformer bundle",
            "it reads neither \"chunk\", as the streaming one does, nor \"mel\", as the offline one does", inputs,
            "give --models the folder holding " + (isOffline ? offlineBundleName() : streamingBundleName()) +
                " (`sortformer --write-set DIR` writes both)"));
    }
    // A bundle reading both "mel" and "chunk" passes this check and the next one, so it is
    // accepted in either mode.
    if (isOffline && readsChunk && !readsMel) {
        throw std::runtime_error(bundle.string() + " is a streaming Sortformer bundle, and --offline needs the offline one: " +
                                 "leave out --offline to run this one, or give --models the folder holding " +
                                 offlineBundleName() + " (`sortformer --write-set DIR` writes both)");
    }
    if (!isOffline && readsMel && !readsChunk) {
        throw std::runtime_error(bundle.string() + " is the offline Sortformer bundle: add --offline to run it, or give " +
                                 "--models the folder holding " + streamingBundleName() +
                                 " (`sortformer --write-set DIR` writes both)");
    }
}

std::shared_ptr<const ml::Model> loadBundle(const fs::path& models, bool isOffline) {
    const fs::path bundle = bundleFor(models, isOffline);
    // Packages are compiled with empty options; anything else, including a folder found by
    // bundleFor, is loaded as it is. The kind check runs right after, so a wrong bundle fails
    // before any audio is read.
    std::shared_ptr<const ml::Model> model = isModelPackage(bundle) ? sortformer::loadCompilingPackage(bundle, {})
                                                                    : ml::Model::load(bundle);
    requireKind(*model, bundle, isOffline);
    return model;
}

std::shared_ptr<DiarizerTimeline> runStreaming(const std::vector<float>& audio, std::shared_ptr<const ml::Model> model,
                                               bool live) {
    SortformerDiarizer diarizer;
    diarizer.initialize(SortformerModels(diarizer.config(), std::move(model), 0.0));
    if (!live) {
        TerminalProgress progress("diarizing");
        // Progress is processed over total, with total clamped to at least 1: for empty audio the
        // callback computes 0 / 1 instead of dividing by zero.
        auto timeline = diarizer.processComplete(
            audio, std::nullopt, std::nullopt, true, [&progress](std::int64_t processed, std::int64_t total, std::int64_t) {
                progress.update(static_cast<double>(processed) / static_cast<double>(std::max<std::int64_t>(total, 1)));
            });
        progress.finish();
        return timeline;
    }
    // 7680 samples at 16 kHz are the 0.48 s pieces the help text promises.
    constexpr std::size_t piece = 7680;
    for (std::size_t at = 0; at < audio.size(); at += piece) {
        // The last piece is cut to what remains: 16000 samples are fed as 7680, 7680 and 640.
        diarizer.process(std::span<const float>(audio).subspan(at, std::min(piece, audio.size() - at)), std::nullopt);
    }
    // The timeline is read only after finalizeSession, once every piece has been fed.
    diarizer.finalizeSession();
    return diarizer.timeline();
}

std::shared_ptr<DiarizerTimeline> runOffline(const std::vector<float>& audio, std::shared_ptr<const ml::Model> model) {
    OfflineSortformerDiarizer diarizer;
    diarizer.initialize(OfflineSortformerModels(diarizer.config(), std::move(model), 0.0));
    // The offline diarizer takes the whole recording in one call and reports no progress.
    return diarizer.processComplete(audio);
}

std::vector<float> demoRecording() {
    // Spans are start and end sample counts at 16000 per second, so the first is 16000 to 64000 (1
    // s to 4 s); the third value differs per span, giving the three tones, with a second of
    // silence between spans.
    constexpr std::int64_t second = 16000;
    return testsupport::sortformerToneAudio(
        12 * second, {{1 * second, 4 * second, 0}, {5 * second, 8 * second, 2}, {9 * second, 11 * second, 1}});
}

int writeSet(const CommandLine& line) {
    line.expectPositional({});
    // The run options make no sense while writing a set, so giving any of them with --write-set is
    // refused.
    line.refuseAll({"--models", "--stream", "--offline"}, "--write-set");
    // Dereferenced without a check because run calls this only when --write-set is present.
    const std::string folder = *line.text("--write-set");
    const fs::path streaming = streamingBundleName();
    const fs::path offline = offlineBundleName();
    writeSetInto(line, [&](const fs::path& set) {
        const fs::path streamingBundle = testsupport::writeSortformerStreamingBundle(set / streaming);
        const fs::path offlineBundle = testsupport::writeSortformerOfflineBundle(set / offline);
        writeWavFile(set / "demo.wav", demoRecording(), 16000, false);
        // The returned paths list everything written into the set folder.
        return std::vector<fs::path>{streamingBundle, offlineBundle, set / "demo.wav"};
    });
    // The suggested command uses the folder exactly as typed, with demo.wav inside it.
    printTryCommand({"sortformer", "--models", folder, (fs::path(folder) / "demo.wav").string()});
    return 0;
}

int run(const CommandLine& line) {
    // --write-set is handled first, so --stream and --offline together with it are refused by
    // writeSet rather than by the exclusion check below.
    if (line.has("--write-set")) return writeSet(line);
    if (line.has("--stream") && line.has("--offline")) throw UsageError("--stream and --offline exclude each other");
    line.expectPositional({"<audio-file>"});
    const fs::path models = requiredModelsFolder(line, "sortformer --write-set DIR");
    const bool isOffline = line.has("--offline");
    // The bundle is loaded and its kind checked before the audio file is read, so a wrong --models
    // fails fast.
    std::shared_ptr<const ml::Model> model = loadBundle(models, isOffline);
    const std::vector<float> audio = readAudioFile(line.positional()[0]);
    const std::shared_ptr<DiarizerTimeline> timeline =
        isOffline ? runOffline(audio, std::move(model)) : runStreaming(audio, std::move(model), line.has("--stream"));
    // The RTTM lines carry the audio path exactly as given on the command line.
    printRttm(line.positional()[0], timelineTurns(*timeline));
    return 0;
}

}  // namespace

int main(int argc, char** argv) { return runTool(spec(), argc, argv, run); }
