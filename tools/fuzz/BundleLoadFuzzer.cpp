// libFuzzer target: a whole compiled bundle (program, metadata.json and weights together) must
// load into a Model or end in a ModelError, never a crash, a hang or memory out of proportion
// to the input; a model that loads runs one prediction on zero-filled inputs.
//
// Input: two little-endian uint32 lengths (model.mil, metadata.json), those two texts, then
// weights/weight.bin as the rest. The bundle is written to a folder in memory (/dev/shm when
// there is one) and loaded by the real loader.
#include "Platform/ModelRuntime/Model.hpp"
#include "Platform/ModelRuntime/ModelError.hpp"
#include "Platform/ModelRuntime/Tensor.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <unistd.h>

namespace fs = std::filesystem;
using namespace sonalith::ml;

namespace {

constexpr int64_t maxInputElements = 1 << 16;

const fs::path& bundleFolder() {
    static const fs::path folder = [] {
        const fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
        return base / ("sonalith-fuzz-bundle-" + std::to_string(::getpid())) / "m.mlmodelc";
    }();
    return folder;
}

uint32_t readLength(const uint8_t* data) {
    return static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8 | static_cast<uint32_t>(data[2]) << 16 |
           static_cast<uint32_t>(data[3]) << 24;
}

void writePart(const fs::path& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void predictOnZeros(const Model& model) {
    DictionaryFeatureProvider inputs;
    for (const FeatureDescription& input : model.modelDescription().inputs) {
        if (input.type != FeatureType::multiArray) return;
        int64_t count = 1;
        for (int64_t dimension : input.shape) {
            if (dimension < 0 || (dimension > 0 && count > maxInputElements / dimension)) return;
            count *= dimension;
        }
        inputs.set(input.name, FeatureValue(MultiArray(input.shape, input.dataType)));
    }
    if (model.modelDescription().states.empty()) {
        (void)model.prediction(inputs);
    } else {
        (void)model.prediction(inputs, *model.makeState());
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Hostile programs may ask for any amount of memory; the budget must refuse it cleanly
    // well below the fuzzer's own memory limit.
    setMemoryBudgetBytes(int64_t{512} << 20);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 8) return 0;
    const uint32_t programLength = readLength(data);
    const uint32_t metadataLength = readLength(data + 4);
    const std::string_view rest(reinterpret_cast<const char*>(data + 8), size - 8);
    if (programLength > rest.size() || metadataLength > rest.size() - programLength) return 0;

    const fs::path& bundle = bundleFolder();
    fs::remove_all(bundle);
    fs::create_directories(bundle / "weights");
    writePart(bundle / "model.mil", rest.substr(0, programLength));
    writePart(bundle / "metadata.json", rest.substr(programLength, metadataLength));
    writePart(bundle / "weights" / "weight.bin", rest.substr(programLength + metadataLength));
    try {
        const auto model = Model::load(bundle);
        predictOnZeros(*model);
    } catch (const ModelError&) {
    }
    return 0;
}
