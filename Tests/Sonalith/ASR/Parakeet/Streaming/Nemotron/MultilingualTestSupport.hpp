#pragma once

#include "Sonalith/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronMultilingualAsrManager.hpp"
#include "Support/NemotronMultilingualModelSet.hpp"
#include "Support/TestFiles.hpp"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace sonalith::testing {

// A clip of `chunks` whole 1.12 s chunks whose 80 ms frame k is a tone of band `frameBands[k]`
// (0 silent); bands below 120 are words of the tiny set, 120 and up are bursts.
std::vector<float> multilingualClip(const std::vector<int>& frameBands, int chunks);

// Frame bands with `band` at each listed frame and silence elsewhere.
std::vector<int> tonesAt(const std::vector<std::pair<int, int>>& frameAndBand);

// A recogniser loaded from a freshly written variant folder; log lines are kept out of the
// test's console.
struct LoadedMultilingual {
    testsupport::TemporaryDirectory directory;
    std::filesystem::path folder;
    std::unique_ptr<StreamingNemotronMultilingualAsrManager> recognizer;
};
std::unique_ptr<LoadedMultilingual> loadMultilingual(const testsupport::MultilingualSetOptions& options = {});

// Runs `action` with standard output and error captured (warnings stay off the console), then
// rethrows what it threw.
void quietly(const std::function<void()>& action);

// Token ids with their start times in whole 80 ms frames.
std::vector<std::pair<int64_t, int64_t>> timedFrames(const std::vector<TokenTiming>& timings);

// The log category the multilingual streaming manager writes under.
inline constexpr const char* kMultilingualLogCategory = "NemotronMultilingualStreaming";

}  // namespace sonalith::testing
