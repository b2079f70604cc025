// Diarizes an audio file with the LS-EEND diarizer and prints who spoke when as RTTM; writes the
// tiny tone-driven bundle too. `lseend --help` lists the options.

#include "Sonalith/Diarizer/LS-EEND/LSEENDDiarizer.hpp"
#include "Support/LSEENDModelSet.hpp"
#include "common/AudioFiles.hpp"
#include "common/CommandLine.hpp"
#include "common/TimelineTurns.hpp"

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace sonalith;
using namespace sonalith::tools;
namespace fs = std::filesystem;

const ToolSpec& spec() {
    static const ToolSpec tool{
        .name = "lseend",
        .usages = {"[--stream] <audio-file> <model.mlmodelc>", "--write-model <folder> [--write-demo <wav-file>]"},
        .description =
            "Prints who spoke when in <audio-file> (converted to the model's rate) with the LS-EEND diarizer:\n"
            "the whole recording, or with --stream fed in 100 ms pieces as a live stream. The model is loaded\n"
            "from disk, never downloaded; its \"config\" metadata gives every size. --write-model writes the\n"
            "tiny tone-driven bundle as <folder>/LSEENDTiny.mlmodelc (32 mel bands, slot s listens to bands\n"
            "8 s to 8 s + 7), --write-demo a 6 s recording of two tones (in slots 0 and 2, over a faint noise\n"
            "floor) it hears as two speakers:\n"
            "  lseend --write-model m --write-demo demo.wav && lseend demo.wav m/LSEENDTiny.mlmodelc\n"
            "\n" +
            std::string(kRttmHelp),
        .options = {flagOption("--stream", "feed the audio in pieces as a live stream"),
                    pathOption("--write-model", "FOLDER", "write the tiny bundle into FOLDER"),
                    pathOption("--write-demo", "FILE", "write the demo recording as a WAV file")}};
    return tool;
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

int writeRequested(const CommandLine& line) {
    line.expectPositional({});
    line.refuseAll({"--stream"}, "--write-model or --write-demo");
    if (const auto folder = line.text("--write-model")) testsupport::writeLSEENDBundle(fs::path(*folder) / "LSEENDTiny.mlmodelc");
    if (const auto demo = line.text("--write-demo")) writeWavFile(*demo, demoRecording(), 16000.0, false);
    return 0;
}

int run(const CommandLine& line) {
    if (line.has("--write-model") || line.has("--write-demo")) return writeRequested(line);
    line.expectPositional({"<audio-file>", "<model.mlmodelc>"});
    LSEENDDiarizer diarizer(std::make_shared<LSEENDModel>(line.positional()[1]));
    const auto rate = static_cast<double>(*diarizer.targetSampleRate());
    const std::vector<float> audio = readAudioFile(line.positional()[0], rate);
    if (!line.has("--stream")) {
        const auto timeline = diarizer.processComplete(audio, std::nullopt, std::nullopt, true, {});
        printRttm(line.positional()[0], timelineTurns(*timeline));
        return 0;
    }
    const auto piece = static_cast<std::size_t>(rate / 10);
    for (std::size_t at = 0; at < audio.size(); at += piece) {
        diarizer.process(std::span<const float>(audio).subspan(at, std::min(piece, audio.size() - at)), std::nullopt);
    }
    diarizer.finalizeSession();
    printRttm(line.positional()[0], timelineTurns(*diarizer.timeline()));
    return 0;
}

}  // namespace

int main(int argc, char** argv) { return runTool(spec(), argc, argv, run); }
