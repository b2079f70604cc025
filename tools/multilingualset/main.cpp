// Writes a tiny multilingual streaming variant folder (real file names, features, shapes and
// bundle format; see Tests/Support/NemotronMultilingualModelSet.hpp for what it says) and,
// with --demo-wav, a 16 kHz clip whose transcript is "hello world how" in English.
//
//   multilingualset [--speculative K] [--fused b1|b2|b3] [--stateful] [--demo-wav FILE] <variant-folder>

#include "Sonalith/Shared/AudioWAV.hpp"
#include "Support/EouModelSet.hpp"
#include "Support/NemotronMultilingualModelSet.hpp"

#include <exception>
#include <fstream>
#include <iostream>
#include <string>

namespace {

int usage() {
    std::cerr << "usage: multilingualset [--speculative K] [--fused b1|b2|b3] [--stateful] [--demo-wav FILE] <variant-folder>\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    sonalith::testsupport::MultilingualSetOptions options;
    std::string folder, wav;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--speculative" && i + 1 < argc) {
            options.batchedJointK = std::stoll(argv[++i]);
        } else if (argument == "--fused" && i + 1 < argc) {
            const std::string kind = argv[++i];
            options.writeDecoderJoint = kind == "b1";
            options.writeDecoderJointArgmax = kind == "b2";
            options.writeDecoderJointNoEncProj = kind == "b3";
            if (kind != "b1" && kind != "b2" && kind != "b3") return usage();
        } else if (argument == "--stateful") {
            options.statefulEncoder = true;
        } else if (argument == "--demo-wav" && i + 1 < argc) {
            wav = argv[++i];
        } else if (!argument.starts_with("--") && folder.empty()) {
            folder = argument;
        } else {
            return usage();
        }
    }
    if (folder.empty()) return usage();
    try {
        for (const auto& name : sonalith::testsupport::writeMultilingualSet(folder, options)) std::cout << name << "\n";
        if (!wav.empty()) {
            std::vector<int> bands(40, 0);
            bands[3] = 60;   // hello
            bands[17] = 66;  // world
            bands[30] = 72;  // how
            const auto clip = sonalith::testsupport::eouClip(bands, 3 * sonalith::testsupport::kMultilingualChunkSamples);
            const auto bytes = sonalith::AudioWAV::data(clip, 16000.0, false);
            std::ofstream(wav, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        }
    } catch (const std::exception& error) {
        std::cerr << "multilingualset: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
