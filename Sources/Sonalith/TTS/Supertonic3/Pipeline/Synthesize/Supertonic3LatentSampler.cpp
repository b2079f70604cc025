/*
 * Builds the starting noise and frame mask for the flow-matching sampler. Each duration becomes a
 * sample count, then a frame count by ceiling division by the frame size (baseChunkSize ×
 * chunkCompress), and the longest item sets the shared length. `sampleNoisyLatent` fills batch ×
 * channels × length values with Box-Muller noise, then zeroes each item's frames past its own
 * count so the noise agrees with the mask. Sizes are checked and every product is held to the
 * 32-bit range before memory is allocated. The system source keeps one locked buffer per returned
 * function.
 */
#include "Sonalith/TTS/Supertonic3/Pipeline/Synthesize/Supertonic3LatentSampler.hpp"

#include "Sonalith/Shared/CheckedArithmetic.hpp"
#include "Sonalith/Shared/DecimalText.hpp"
#include "Sonalith/TTS/Supertonic3/Supertonic3Error.hpp"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

namespace sonalith::Supertonic3LatentSampler {

namespace {

// Refills a block of 64-bit values from getrandom(2) when it runs dry. Concurrent syntheses
// share one source, so draws are serialised.
class SystemRandomBlock {
public:
    // The lock covers both the read position and the refill.
    uint64_t next() {
        std::lock_guard lock(mutex_);
        if (position_ == values_.size()) refill();
        return values_[position_++];
    }

private:
    // getrandom may return fewer bytes than asked, so it loops until all 4096 bytes are filled;
    // EINTR is retried and any other failure throws with errno.
    void refill() {
        auto* bytes = reinterpret_cast<char*>(values_.data());
        size_t filled = 0;
        while (filled < sizeof values_) {
            const ssize_t got = getrandom(bytes + filled, sizeof values_ - filled, 0);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) throw std::system_error(errno, std::generic_category(), "getrandom");
            filled += static_cast<size_t>(got);
        }
        position_ = 0;
    }

    std::mutex mutex_;
    std::array<uint64_t, 512> values_{};
    // Starting at the end makes the first draw refill.
    size_t position_ = 512;
};

// A uniform draw can be exactly 0, and log(0) is infinite; the floor caps a value's magnitude at
// sqrt(-2 ln 0.0001), about 4.29.
constexpr float kFloor = 0.0001f;
constexpr float kTwoPi = 6.283185f;

// Truncates toward zero: 1.5 s at 44100 Hz gives 66150. The negated comparison also refuses an
// infinite product. A negative duration passes here and later becomes 0 frames.
int64_t sampleCount(float duration, int64_t sampleRate) {
    const float samples = duration * static_cast<float>(sampleRate);
    if (!std::isfinite(duration) || !(samples < 2147483648.0f) || samples <= -2147483649.0f) {
        throw Supertonic3Error::invalidArgument(
            "duration", "seconds must be finite and their samples must fit a 32-bit count",
            decimalText(duration));
    }
    return static_cast<int64_t>(samples);
}

// Ceiling division: 66150 samples with a chunk of 3072 give (66150 + 3071) / 3072 = 22 frames;
// zero or negative samples give 0.
int64_t framesFor(int64_t samples, int64_t chunk) { return samples <= 0 ? 0 : (samples + chunk - 1) / chunk; }

// The model takes 32-bit sizes, so a product past that is refused as well as one that wraps.
int64_t heldProduct(int64_t a, int64_t b, const char* what) {
    // An empty result means the product wrapped.
    const std::optional<int64_t> product = checkedProduct({a, b});
    if (!product || *product > std::numeric_limits<int32_t>::max()) {
        throw Supertonic3Error::invalidArgument(what, "too large to hold", std::to_string(a) + " x " + std::to_string(b));
    }
    return *product;
}

// The message lists every size, not only the bad one.
void requireSizes(std::initializer_list<int64_t> sizes) {
    if (std::all_of(sizes.begin(), sizes.end(), [](int64_t size) { return size >= 1; })) return;
    std::string values;
    for (int64_t size : sizes) values += (values.empty() ? "" : ", ") + std::to_string(size);
    throw Supertonic3Error::invalidArgument("latent configuration", "every size must be at least 1", values);
}

std::vector<int64_t> frameCounts(const std::vector<float>& durations, int64_t sampleRate, int64_t baseChunkSize,
                                 int64_t chunkCompress) {
    // The chunk is checked before any duration, so an oversized chunk throws first.
    const int64_t chunk = heldProduct(baseChunkSize, chunkCompress, "latent chunk size");
    std::vector<int64_t> lengths;
    for (float duration : durations) lengths.push_back(framesFor(sampleCount(duration, sampleRate), chunk));
    return lengths;
}

}  // namespace

// Keeps the low 24 bits of each 64-bit draw and scales them by 2^-24, so each value is exact in
// float and lies in [0, 1 - 2^-24]. Copies of the returned function share one block through the
// shared pointer.
UniformSource systemUniformSource() {
    auto block = std::make_shared<SystemRandomBlock>();
    return [block] { return static_cast<float>(block->next() % (1ull << 24)) * (1.0f / 16777216.0f); };
}

int64_t latentLength(const std::vector<float>& durations, int64_t sampleRate, int64_t baseChunkSize,
                     int64_t chunkCompress) {
    requireSizes({sampleRate, baseChunkSize, chunkCompress});
    const std::vector<int64_t> lengths = frameCounts(durations, sampleRate, baseChunkSize, chunkCompress);
    // No durations give 0 frames.
    return lengths.empty() ? 0 : *std::max_element(lengths.begin(), lengths.end());
}

NoisyLatent sampleNoisyLatent(const std::vector<float>& durations, int64_t sampleRate, int64_t baseChunkSize,
                              int64_t chunkCompress, int64_t latentDim, const UniformSource& rng) {
    // The same checks as `latentLength`, plus the channel size.
    requireSizes({sampleRate, baseChunkSize, chunkCompress, latentDim});
    NoisyLatent latent;
    const std::vector<int64_t> lengths = frameCounts(durations, sampleRate, baseChunkSize, chunkCompress);
    latent.batch = static_cast<int64_t>(durations.size());
    latent.length = lengths.empty() ? 0 : *std::max_element(lengths.begin(), lengths.end());
    latent.channels = heldProduct(latentDim, chunkCompress, "latent channels");
    // Checked in two steps, so the total fits before the resize; no durations give a total of 0.
    const int64_t total =
        heldProduct(heldProduct(latent.batch, latent.channels, "latent size"), latent.length, "latent size");
    latent.noisyLatent.resize(static_cast<size_t>(total));
    for (float& value : latent.noisyLatent) {
        // Two draws per value, taken in order, so a test source's sequence fixes the output.
        const float u1 = rng();
        const float u2 = rng();
        // Uses only the cosine branch of Box-Muller; u2 in [0, 1) spans angles [0, 2π).
        value = std::sqrt(-2.0f * std::log(std::max(u1, kFloor))) * std::cos(u2 * kTwoPi);
    }
    latent.latentMask = mask(lengths, latent.length);
    for (int64_t b = 0; b < latent.batch; ++b) {
        const int64_t used = lengths[static_cast<size_t>(b)];
        for (int64_t c = 0; c < latent.channels; ++c) {
            // Frame is innermost: with 3 channels and 10 frames, item 1 channel 2 starts at (1 × 3
            // + 2) × 10 = 50.
            float* row = latent.noisyLatent.data() + (b * latent.channels + c) * latent.length;
            // Frames past this item's own count are zeroed to match its mask.
            std::fill(row + used, row + latent.length, 0.0f);
        }
    }
    return latent;
}

std::vector<float> mask(const std::vector<int64_t>& lengths, int64_t maxLen) {
    const int64_t width = std::max<int64_t>(maxLen, 0);
    std::vector<float> values(lengths.size() * static_cast<size_t>(width), 0.0f);
    for (size_t b = 0; b < lengths.size(); ++b) {
        // Row b starts at b × width; the clamp keeps a long or negative length inside its row.
        std::fill_n(values.begin() + static_cast<int64_t>(b) * width, std::clamp<int64_t>(lengths[b], 0, width), 1.0f);
    }
    return values;
}

}  // namespace sonalith::Supertonic3LatentSampler
