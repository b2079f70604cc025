#pragma once

#include "Sonalith/ASR/Parakeet/Streaming/EOU/StreamingEouAsrManager.hpp"
#include "Support/EouModelSet.hpp"
#include "Support/ModelBundleBuilder.hpp"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace sonalith::streamingtest {

// The sets' chunk sizes.
inline constexpr StreamingChunkSize k160 = StreamingChunkSize::ms160;
inline constexpr StreamingChunkSize k320 = StreamingChunkSize::ms320;
inline constexpr StreamingChunkSize k1280 = StreamingChunkSize::ms1280;

// "hello world how are you", each word a 160 ms tone, then silence.
inline const std::vector<int> kEouSentence{60, 60, 66, 66, 72, 72, 78, 78, 84, 84};

// Tiny end-of-utterance sets, each written once per test program.
std::filesystem::path eouSetFolder(StreamingChunkSize chunkSize, const testsupport::EouSetOptions& options = {});

testsupport::EouSetLatency eouLatency(StreamingChunkSize chunkSize);

// A recogniser loaded from a generated set.
std::unique_ptr<StreamingEouAsrManager> loadedEouManager(StreamingChunkSize chunkSize,
                                                         const testsupport::EouSetOptions& options = {},
                                                         int eouDebounceMs = 1280, bool debugFeatures = false);

// Everything a stream reported.
struct EouRecording {
    std::vector<std::string> partials;
    std::vector<std::string> eouTexts;
};

// Installs callbacks that record into `recording` (which must outlive the manager's use).
void record(StreamingEouAsrManager& manager, EouRecording& recording);

// Appends the clip in pieces of `pieceSamples`, processing after each.
void stream(StreamingEouAsrManager& manager, const std::vector<float>& clip, size_t pieceSamples = 1600);

}  // namespace sonalith::streamingtest
