#include "streamrun/StreamingTinySets.hpp"

#include "Sonalith/ASR/Parakeet/Streaming/ParakeetModelVariant.hpp"
#include "Support/EouModelSet.hpp"
#include "Support/NemotronModelSet.hpp"
#include "Support/ParakeetModelSet.hpp"
#include "Support/UnifiedModelSet.hpp"
#include "common/AudioFiles.hpp"

namespace sonalith::tools {

namespace {

namespace fs = std::filesystem;
using Family = StreamingModelVariant::EngineFamily;

constexpr int64_t kSecond = 16000;

testsupport::EouSetLatency eouLatency(StreamingChunkSize chunkSize) {
    switch (chunkSize.value()) {
    case StreamingChunkSize::ms320: return testsupport::EouSetLatency::ms320;
    case StreamingChunkSize::ms1280: return testsupport::EouSetLatency::ms1280;
    default: return testsupport::EouSetLatency::ms160;
    }
}

// "hello world", a second and a half of silence for the end of utterance, "how are you".
std::vector<float> toneClip() {
    std::vector<int> bands{60, 60, 66, 66};
    bands.resize(bands.size() + 20, 0);
    for (const int band : {72, 72, 78, 78, 84, 84}) bands.push_back(band);
    return testsupport::eouClip(bands, 6 * kSecond);
}

std::string writeVariantSet(StreamingModelVariant variant, const fs::path& modelsDirectory) {
    const fs::path folder = modelsDirectory / variant.repo().folderName();
    const fs::path clip = modelsDirectory / (variant.rawValue() + ".wav");
    switch (variant.engineFamily().value()) {
    case Family::parakeetUnified:
        testsupport::writeUnifiedSet(folder);
        writeWavFile(clip, testsupport::unifiedClip({1, 2, 4, 5, 6}, 3 * kSecond), 16000, false);
        return "hello world how are you";
    case Family::parakeetEou:
        testsupport::writeEouSet(folder, eouLatency(*variant.eouChunkSize()));
        break;
    case Family::nemotron:
        testsupport::writeNemotronSet(folder, {.chunkMelFrames = variant.nemotronChunkSize()->rawValue() / 10});
        break;
    }
    writeWavFile(clip, toneClip(), 16000, false);
    return "hello world how are you";
}

}  // namespace

std::vector<std::string> streamingTinySetNames() {
    std::vector<std::string> names;
    for (const StreamingModelVariant variant : StreamingModelVariant::allCases()) names.push_back(variant.rawValue());
    names.emplace_back("sliding-window");
    return names;
}

std::string writeStreamingTinySet(const std::string& name, const fs::path& modelsDirectory) {
    if (const auto variant = StreamingModelVariant::fromRawValue(name)) return writeVariantSet(*variant, modelsDirectory);
    const auto version = testsupport::ParakeetSetVersion::v3;
    testsupport::writeParakeetSet(modelsDirectory / testsupport::parakeetFolderName(version), version);
    writeWavFile(modelsDirectory / (name + ".wav"), testsupport::parakeetClip({0, 100, 101, 0, 102}, kSecond), 16000, false);
    return "hello world";
}

}  // namespace sonalith::tools
