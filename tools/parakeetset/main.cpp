// Writes a tiny Parakeet model set (real file names, features and bundle format) for trying the
// recogniser and the dictation service without real weights; with --real-size, a v3 set of the
// real dimensions with random fp16 weights (about 1.3 GB) for measuring speed and memory.
//
//   parakeetset [--version v2|v3|tdtCtc110m|tdtJa] [--object-vocabulary] [--int4]
//               [--token-probability P] <models-directory>
//   parakeetset --real-size [--encoder-blocks N] <models-directory>
//
// The set goes into <models-directory>/<version folder>, e.g. parakeet-tdt-0.6b-v3.

#include "Support/ParakeetModelSet.hpp"
#include "Support/ParakeetRealSizeSet.hpp"

#include <cstdlib>
#include <exception>
#include <iostream>
#include <map>
#include <optional>
#include <string>

namespace {

using sonalith::testsupport::ParakeetSetOptions;
using sonalith::testsupport::ParakeetSetVersion;

int usage() {
    std::cerr << "usage: parakeetset [--version v2|v3|tdtCtc110m|tdtJa] [--object-vocabulary] [--int4] "
                 "[--token-probability P] <models-directory>\n"
                 "       parakeetset --real-size [--encoder-blocks N] <models-directory>\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    static const std::map<std::string, ParakeetSetVersion> versions{{"v2", ParakeetSetVersion::v2},
                                                                    {"v3", ParakeetSetVersion::v3},
                                                                    {"tdtCtc110m", ParakeetSetVersion::tdtCtc110m},
                                                                    {"tdtJa", ParakeetSetVersion::tdtJa}};
    ParakeetSetVersion version = ParakeetSetVersion::v3;
    ParakeetSetOptions options;
    std::optional<sonalith::testsupport::RealSizeSetOptions> realSize;
    bool isTinyOnly = false;
    std::string directory;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--version" && i + 1 < argc) {
            auto found = versions.find(argv[++i]);
            if (found == versions.end()) {
                return usage();
            }
            version = found->second;
            isTinyOnly = isTinyOnly || version != ParakeetSetVersion::v3;
        } else if (argument == "--object-vocabulary") {
            options.vocabularyAsObject = true;
            isTinyOnly = true;
        } else if (argument == "--int4") {
            options.int4Encoder = true;
            isTinyOnly = true;
        } else if (argument == "--real-size") {
            realSize.emplace();
        } else if (argument == "--encoder-blocks" && i + 1 < argc && realSize) {
            char* end = nullptr;
            const long blocks = std::strtol(argv[++i], &end, 10);
            if (end == argv[i] || *end != '\0' || blocks < 1 || blocks > 64) {
                return usage();
            }
            realSize->encoderBlocks = static_cast<int>(blocks);
        } else if (argument == "--token-probability" && i + 1 < argc) {
            isTinyOnly = true;
            char* end = nullptr;
            options.tokenProbability = std::strtof(argv[++i], &end);
            if (end == argv[i] || *end != '\0') {
                return usage();
            }
        } else if (!argument.empty() && argument[0] != '-' && directory.empty()) {
            directory = argument;
        } else {
            return usage();
        }
    }
    if (directory.empty() || (realSize && isTinyOnly)) {
        return usage();
    }
    try {
        const std::filesystem::path folder =
            std::filesystem::path(directory) / sonalith::testsupport::parakeetFolderName(version);
        const std::vector<std::string> names = realSize ? sonalith::testsupport::writeRealSizeParakeetSet(folder, *realSize)
                                                        : sonalith::testsupport::writeParakeetSet(folder, version, options);
        for (const std::string& name : names) {
            std::cout << (folder / name).string() << "\n";
        }
    } catch (const std::exception& error) {
        std::cerr << "parakeetset: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
