// Writes a tiny multilingual streaming variant folder (real file names, features, shapes and
// bundle format; Tests/Support/NemotronMultilingualModelSet.hpp says what it does) and a clip it
// understands. `multilingualset --help` lists the options.

#include "Support/EouModelSet.hpp"
#include "Support/NemotronMultilingualModelSet.hpp"
#include "common/AudioFiles.hpp"
#include "common/CommandLine.hpp"

#include <iostream>
#include <string>
#include <vector>

namespace {

using namespace sonalith;
using namespace sonalith::tools;

// Every option is optional, and only the variant folder is positional.
const ToolSpec& spec() {
    static const ToolSpec tool{
        .name = "multilingualset",
        .usages = {"[options] <variant-folder>"},
        .description =
            "Writes the tiny multilingual variant into <variant-folder> and prints the names written; with\n"
            "--demo-wav, also a 16 kHz clip whose transcript is \"hello world how\" in English:\n"
            "  multilingualset --demo-wav demo.wav v && multilingualrun v demo.wav",
        .options = {countOption("--speculative", "K", "also write the batched joint of K candidates", 1, 64),
                    choiceOption("--fused", "KIND", "also write a fused decoder and joint", {"b1", "b2", "b3"}),
                    flagOption("--stateful", "write the stateful encoder"),
                    pathOption("--demo-wav", "FILE", "write the demo clip as a WAV file")}};
    return tool;
}

// The clip is three multilingual chunks long. Three of its 40 bands are set, one for each word of
// the expected transcript.
std::vector<float> demoClip() {
    std::vector<int> bands(40, 0);
    bands[3] = 60;   // hello
    bands[17] = 66;  // world
    bands[30] = 72;  // how
    return testsupport::eouClip(bands, 3 * testsupport::kMultilingualChunkSamples);
}

// Without --speculative the batched joint is left at the options' default. Each --fused kind sets
// exactly one of the three fused flags, and without --fused all three stay false.
int writeSet(const CommandLine& line) {
    line.expectPositional({"<variant-folder>"});
    testsupport::MultilingualSetOptions options;
    if (const auto k = line.count("--speculative")) options.batchedJointK = *k;
    const std::string fused = line.text("--fused").value_or("");
    options.writeDecoderJoint = fused == "b1";
    options.writeDecoderJointArgmax = fused == "b2";
    options.writeDecoderJointNoEncProj = fused == "b3";
    options.statefulEncoder = line.has("--stateful");
    // writeMultilingualSet returns the names it wrote, and they are printed one per line before
    // the optional demo clip.
    for (const auto& name : testsupport::writeMultilingualSet(line.positional()[0], options)) std::cout << name << "\n";
    // The clip is written at 16000 Hz, the rate the help text gives for it.
    if (const auto wav = line.text("--demo-wav")) writeWavFile(*wav, demoClip(), 16000.0, false);
    return 0;
}

}  // namespace

int main(int argc, char** argv) { return runTool(spec(), argc, argv, writeSet); }
