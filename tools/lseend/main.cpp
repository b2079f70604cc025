// Diarizes an audio file with the LS-EEND diarizer and prints who spoke when as RTTM; writes the
// tiny tone-driven bundle and a demo recording too. `lseend --help` lists the options.

#include "Platform/ModelRuntime/Model.hpp"
#include "Sonalith/Diarizer/LS-EEND/LSEENDDiarizer.hpp"
#include "Sonalith/ModelNames.hpp"
#include "Support/LSEENDModelSet.hpp"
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
#include <random>
#include <string>
#include <vector>

namespace {

using namespace sonalith;
using namespace sonalith::tools;
namespace fs = std::filesystem;

// The library's name for its default model, relative to the folder of its variant.
const std::string& bundleName() {
    static const std::string name = ModelNames::LSEEND::defaultBundle().front();
    return name;
}

const ToolSpec& spec() {
    static const ToolSpec tool{
        .name = "lseend",
        .usages = {"[--stream] --models DIR <audio-file>", "--write-set DIR"},
        .description =
            "Prints who spoke when in <audio-file> (converted to the model's rate) with the LS-EEND diarizer:\n"
            "the whole recording, or with --stream fed in 100 ms pieces as a live stream. The model is\n"
            "DIR/" + bundleName() + ", the library's name for it (--models may also name a bundle\n"
            "itself), loaded from disk, never downloaded; its \"config\" metadata gives every size.\n"
            "--write-set writes the tiny tone-driven bundle there (32 mel bands, slot s listens to bands 8 s\n"
            "to 8 s + 7) and DIR/demo.wav, 6 s of two tones (in slots 0 and 2, over a faint noise floor) it\n"
            "hears as two speakers:\n"
            "  lseend --write-set m && lseend --models m m/demo.wav\n"
            "\n" +
            std::string(kRttmHelp),
        .options = {modelsOption("the LS-EEND bundle (or the path of the bundle)"),
                    flagOption("--stream", "feed the audio in pieces as a live stream"),
                    writeSetOption("(and DIR/demo.wav, 6 s of two tones)")},
        .takesFileNames = true};
    return tool;
}

// --models itself when it names a bundle, else the library's name for it inside that folder.
fs::path bundleFor(const fs::path& models) {
    if (models.extension() == ".mlmodelc") return models;
    if (fs::is_directory(models / bundleName())) return models / bundleName();
    throw std::runtime_error(
        missingSetAdvice("LS-EEND bundle " + bundleName(), models, "lseend --write-set " + models.string(), false));
}

// One voice in slot 0, a pause, another in slot 2, over a faint noise floor as any recording
// has. Over digital silence the running mean of every band sits at the log floor, where the faint
// spill of a tone into the next slot's bands stands out as a third speaker until the mean catches
// up. The first voice starts after a second of quiet, so its bands' running mean stays below it
// for the whole turn.
std::vector<float> demoRecording() {
    std::vector<float> audio = testsupport::lseendVoice(6.0, 0, 1.0, 2.5);
    const std::vector<float> second = testsupport::lseendVoice(6.0, 2, 3.5, 5.5);
    constexpr double kNoisePeak = 0.0015;
    std::minstd_rand noise(1);  // fully specified by the standard, so every build writes the same file
    const auto span = static_cast<double>(std::minstd_rand::max() - std::minstd_rand::min());
    for (std::size_t i = 0; i < audio.size(); ++i) {
        const double level = (static_cast<double>(noise() - std::minstd_rand::min()) / span * 2.0 - 1.0) * kNoisePeak;
        audio[i] += second[i] + static_cast<float>(level);
    }
    return audio;
}

int writeSet(const CommandLine& line) {
    line.expectPositional({});
    line.refuseAll({"--models", "--stream"}, "--write-set");
    const std::string folder = *line.text("--write-set");
    writeSetInto(line, [](const fs::path& set) {
        const fs::path bundle = testsupport::writeLSEENDBundle(set / bundleName());
        writeWavFile(set / "demo.wav", demoRecording(), 16000.0, false);
        return std::vector<fs::path>{bundle, set / "demo.wav"};
    });
    printTryCommand({"lseend", "--models", folder, (fs::path(folder) / "demo.wav").string()});
    return 0;
}

// A bundle of another kind would reach the library, whose refusal ("No `config` found in model
// metadata") says neither what the bundle is nor what to give instead.
void requireLSEENDBundle(const fs::path& bundle) {
    const ml::ModelDescription description = ml::Model::load(bundle)->modelDescription();
    if (description.userMetadata.contains("config")) return;
    std::vector<std::string> inputs;
    for (const ml::FeatureDescription& input : description.inputs) inputs.push_back(input.name);
    throw std::runtime_error(otherKindOfBundleAdvice(
        bundle, "an LS-EEND bundle",
        "its metadata holds no \"config\" entry, where an LS-EEND bundle keeps its sizes", inputs,
        "give --models the folder holding " + bundleName() + " (`lseend --write-set DIR` writes a tiny one)"));
}

std::shared_ptr<DiarizerTimeline> diarizeWhole(LSEENDDiarizer& diarizer, const std::vector<float>& audio) {
    TerminalProgress progress("diarizing");
    auto timeline = diarizer.processComplete(
        audio, std::nullopt, std::nullopt, true, [&progress](std::int64_t processed, std::int64_t total, std::int64_t) {
            progress.update(static_cast<double>(processed) / static_cast<double>(std::max<std::int64_t>(total, 1)));
        });
    progress.finish();
    return timeline;
}

std::shared_ptr<DiarizerTimeline> diarizeLive(LSEENDDiarizer& diarizer, const std::vector<float>& audio, double rate) {
    const auto piece = static_cast<std::size_t>(rate / 10);
    for (std::size_t at = 0; at < audio.size(); at += piece) {
        diarizer.process(std::span<const float>(audio).subspan(at, std::min(piece, audio.size() - at)), std::nullopt);
    }
    diarizer.finalizeSession();
    return diarizer.timeline();
}

int run(const CommandLine& line) {
    if (line.has("--write-set")) return writeSet(line);
    line.expectPositional({"<audio-file>"});
    const fs::path models = requiredModelsFolder(line, "lseend --write-set DIR");
    const fs::path bundle = bundleFor(models);
    requireLSEENDBundle(bundle);
    LSEENDDiarizer diarizer(std::make_shared<LSEENDModel>(bundle));
    const auto rate = static_cast<double>(*diarizer.targetSampleRate());
    const std::vector<float> audio = readAudioFile(line.positional()[0], rate);
    const auto timeline = line.has("--stream") ? diarizeLive(diarizer, audio, rate) : diarizeWhole(diarizer, audio);
    printRttm(line.positional()[0], timelineTurns(*timeline));
    return 0;
}

}  // namespace

int main(int argc, char** argv) { return runTool(spec(), argc, argv, run); }
