/*
 * Writes a tiny model set and a matching demo.wav for each streaming variant, and for the Parakeet
 * v3 sliding-window recogniser, so streamrun can run without real weights. Any name that is not a
 * StreamingModelVariant raw value falls through to the Parakeet v3 set, both in
 * streamingTinySetFolder and in writeStreamingTinySet, so the folder written is the one the lookup
 * names. Every set writes its clip to demo.wav directly in the models directory, so writing a
 * second set there replaces the first one's clip.
 */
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

// Only 320 ms and 1280 ms get their own latency; every other chunk size, including 160 ms, writes
// the 160 ms EOU set.
testsupport::EouSetLatency eouLatency(StreamingChunkSize chunkSize) {
    switch (chunkSize.value()) {
    case StreamingChunkSize::ms320: return testsupport::EouSetLatency::ms320;
    case StreamingChunkSize::ms1280: return testsupport::EouSetLatency::ms1280;
    default: return testsupport::EouSetLatency::ms160;
    }
}

// "hello world", three and a half seconds of silence for the end of utterance, "how are you".
std::vector<float> toneClip() {
    std::vector<int> bands{60, 60, 66, 66};
    // Pads the four leading bands with 44 zero bands, the silence the end of utterance needs,
    // giving 54 bands once the last six are added.
    bands.resize(bands.size() + 44, 0);
    for (const int band : {72, 72, 78, 78, 84, 84}) bands.push_back(band);
    return testsupport::eouClip(bands, 9 * kSecond);
}

fs::path writeVariantSet(StreamingModelVariant variant, const fs::path& modelsDirectory) {
    const fs::path folder = modelsDirectory / streamingTinySetFolder(variant.rawValue());
    const fs::path clip = modelsDirectory / "demo.wav";
    switch (variant.engineFamily().value()) {
    case Family::parakeetUnified:
        // The unified set needs its own three-second clip, so it writes it and returns here
        // instead of falling through to the shared tone clip.
        testsupport::writeUnifiedSet(folder);
        writeWavFile(clip, testsupport::unifiedClip({1, 2, 4, 5, 6}, 3 * kSecond), 16000, false);
        return folder;
    case Family::parakeetEou:
        testsupport::writeEouSet(folder, eouLatency(*variant.eouChunkSize()));
        break;
    case Family::nemotron:
        // The chunk size's raw value divided by ten gives the mel frames per chunk: a raw value of
        // 560 gives 56.
        testsupport::writeNemotronSet(folder, {.chunkMelFrames = variant.nemotronChunkSize()->rawValue() / 10});
        break;
    }
    writeWavFile(clip, toneClip(), 16000, false);
    return folder;
}

}  // namespace

std::vector<std::string> streamingTinySetNames() {
    std::vector<std::string> names;
    for (const StreamingModelVariant variant : StreamingModelVariant::allCases()) names.push_back(variant.rawValue());
    names.emplace_back("sliding-window");
    return names;
}

fs::path streamingTinySetFolder(const std::string& name) {
    if (const auto variant = StreamingModelVariant::fromRawValue(name)) return variant->repo().folderName();
    return testsupport::parakeetFolderName(testsupport::ParakeetSetVersion::v3);
}

fs::path writeStreamingTinySet(const std::string& name, const fs::path& modelsDirectory) {
    if (const auto variant = StreamingModelVariant::fromRawValue(name)) return writeVariantSet(*variant, modelsDirectory);
    const fs::path folder = modelsDirectory / streamingTinySetFolder(name);
    testsupport::writeParakeetSet(folder, testsupport::ParakeetSetVersion::v3);
    // "the quick brown fox", each word three 80 ms frames after three silent ones.
    std::vector<int> codes;
    // Each code is pushed as three zeros then the code three times, so the four words give 24
    // entries.
    for (const int code : {103, 104, 105, 106}) codes.insert(codes.end(), {0, 0, 0, code, code, code});
    writeLevelClip(modelsDirectory / "demo.wav", testsupport::parakeetClip(codes, 3 * kSecond));
    return folder;
}

}  // namespace sonalith::tools
