/*
 * Builds inputs and loaded recognisers for multilingual Nemotron streaming tests. It makes clips
 * from per-frame tone bands and turns sparse frame and band pairs into a dense bands vector. It
 * loads a recogniser from a freshly written set with console output captured, and converts token
 * timings into 80 ms frame numbers.
 */
#include "Sonalith/ASR/Parakeet/Streaming/Nemotron/MultilingualTestSupport.hpp"

#include "Support/EouModelSet.hpp"
#include "Support/StandardStreamCapture.hpp"

#include <cmath>

namespace sonalith::testing {

std::vector<float> multilingualClip(const std::vector<int>& frameBands, int chunks) {
    // The sample count is widened to int64 before multiplying by the per-chunk sample count.
    return testsupport::eouClip(frameBands, int64_t(chunks) * testsupport::kMultilingualChunkSamples);
}

std::vector<int> tonesAt(const std::vector<std::pair<int, int>>& frameAndBand) {
    std::vector<int> bands;
    for (const auto& [frame, band] : frameAndBand) {
        // The vector grows to cover each listed frame, and the gaps stay 0 (silence). A frame
        // listed twice keeps the later band. Example: {(3, 60), (1, 66)} gives {0, 66, 0, 60}.
        if (bands.size() <= size_t(frame)) bands.resize(size_t(frame) + 1, 0);
        bands[size_t(frame)] = band;
    }
    return bands;
}

std::unique_ptr<LoadedMultilingual> loadMultilingual(const testsupport::MultilingualSetOptions& options) {
    // The temporary directory is a member of the returned object, so the written folder lasts as
    // long as the recogniser that loaded it.
    auto loaded = std::make_unique<LoadedMultilingual>();
    loaded->folder = loaded->directory.path() / "variant";
    testsupport::writeMultilingualSet(loaded->folder, options);
    loaded->recognizer = std::make_unique<StreamingNemotronMultilingualAsrManager>();
    captureStandardStreams([&] { loaded->recognizer->loadModels(loaded->folder); });
    return loaded;
}

void quietly(const std::function<void()>& action) {
    // The exception is caught inside the capture so that captureStandardStreams completes normally
    // before it is rethrown.
    std::exception_ptr failure;
    captureStandardStreams([&] {
        try {
            action();
        } catch (...) {
            failure = std::current_exception();
        }
    });
    if (failure) std::rethrow_exception(failure);
}

std::vector<std::pair<int64_t, int64_t>> timedFrames(const std::vector<TokenTiming>& timings) {
    std::vector<std::pair<int64_t, int64_t>> frames;
    // The start time in seconds is divided by 0.08 and rounded to the nearest frame: 0.24 s
    // becomes frame 3.
    for (const auto& timing : timings) frames.emplace_back(timing.tokenId, std::llround(timing.startTime / 0.08));
    return frames;
}

}  // namespace sonalith::testing
