/*
 * Moves Float16 key-value caches into and out of the model state and drives the "prefill" and
 * "generate" functions against that state. Each buffer's type and element count are checked first;
 * a dense buffer is then copied in one `memcpy`, and any other buffer is walked element by element
 * through the strides of a rank-4 layout. A snapshot pairs every `k_cache` and `v_cache` buffer
 * with the position. The engine tracks the position itself and passes it as an input on each call,
 * so `reset`, `prefill` and `generateFrame` must run in order on the same engine. `fp16Snapshot`
 * converts a voice file's float cache into the same buffer layout.
 */
#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsStateEngine.hpp"

#include "Platform/ModelRuntime/Float16.hpp"
#include "Platform/ModelRuntime/Model.hpp"
#include "Sonalith/Shared/ModelOutputs.hpp"
#include "Sonalith/TTS/PocketTTS/Assets/PocketTtsVoiceData.hpp"
#include "Sonalith/TTS/PocketTTS/PocketTTSError.hpp"
#include "Sonalith/TTS/PocketTTS/PocketTtsConstants.hpp"
#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsArrays.hpp"

#include <algorithm>
#include <cstring>

namespace sonalith {

using ml::MultiArray;
using ml::MultiArrayDataType;
using StateError = PocketTtsStateEngine::StateError;

namespace {

constexpr int64_t width = PocketTtsConstants::embeddingDim;

// A wrong data type is reported as an unsupported layout, and a wrong element count as a mismatch
// carrying both counts.
void validateBuffer(const MultiArray& buffer, const std::string& name, int64_t expectedCount) {
    if (buffer.dataType() != MultiArrayDataType::Float16) throw StateError::unsupportedStateLayout(name);
    if (buffer.count() != expectedCount) throw StateError::stateBufferMismatch(name, expectedCount, buffer.count());
}

// Element offsets of a rank-4 buffer in logical row-major order; any other strided rank is
// refused, since its layout cannot be walked this way.
template <typename Visit>
void stridedVisit(const MultiArray& buffer, const std::string& name, Visit&& visit) {
    const auto& shape = buffer.shape();
    const auto& strides = buffer.strides();
    if (shape.size() != 4) throw StateError::unsupportedStateLayout(name);
    // `k` runs through the logical row-major index while the offset follows the strides. For
    // example, element (0,1,2,3) lands at 1·s1 + 2·s2 + 3·s3.
    size_t k = 0;
    for (int64_t a = 0; a < shape[0]; ++a)
        for (int64_t b = 0; b < shape[1]; ++b)
            for (int64_t c = 0; c < shape[2]; ++c)
                for (int64_t d = 0; d < shape[3]; ++d) visit(k++, a * strides[0] + b * strides[1] + c * strides[2] + d * strides[3]);
}

// For example, ("k_cache", 3) gives "k_cache3".
std::string layerName(const char* stem, int64_t layer) { return stem + std::to_string(layer); }

}  // namespace

// The constructor is private; the factories build the message from the case and the buffer name.
StateError::StateError(Kind kind, std::string name, int64_t expected, int64_t actual, const std::string& message)
    : SonalithError(message), kind(kind), name(std::move(name)), expected(expected), actual(actual) {}

StateError StateError::stateBufferMismatch(std::string name, int64_t expected, int64_t actual) {
    const std::string message = "stateBufferMismatch(" + name + ", expected " + std::to_string(expected) + ", actual " +
                                std::to_string(actual) + ")";
    return StateError(Kind::stateBufferMismatch, std::move(name), expected, actual, message);
}

StateError StateError::unsupportedStateLayout(std::string name) {
    const std::string message = "unsupportedStateLayout(" + name + ")";
    return StateError(Kind::unsupportedStateLayout, std::move(name), 0, 0, message);
}

StateError StateError::missingOutput(std::string name) {
    const std::string message = "missingOutput(" + name + ")";
    return StateError(Kind::missingOutput, std::move(name), 0, 0, message);
}

PocketTtsStateEngine::PocketTtsStateEngine(PocketTtsStateModels models, int64_t layers)
    : models_(std::move(models)), state_(models_.generate->makeState()), layers_(layers) {}

PocketTtsStateEngine::~PocketTtsStateEngine() = default;

void PocketTtsStateEngine::writeStateBuffer(std::span<const uint16_t> values, const std::string& name) {
    state_->withMultiArray(name, [&](MultiArray& buffer) {
        // The buffer must hold exactly as many elements as `values`, so a snapshot buffer of the
        // wrong size throws before anything is written to this buffer.
        validateBuffer(buffer, name, static_cast<int64_t>(values.size()));
        if (buffer.isDense()) {
            std::memcpy(buffer.dataPointer(), values.data(), values.size_bytes());
            return;
        }
        auto* storage = buffer.data<uint16_t>();
        stridedVisit(buffer, name, [&](size_t k, int64_t offset) { storage[offset] = values[k]; });
    });
}

std::vector<uint16_t> PocketTtsStateEngine::readStateBuffer(const std::string& name) {
    std::vector<uint16_t> values;
    state_->withMultiArray(name, [&](MultiArray& buffer) {
        // The buffer is validated against its own count, so only the data-type check can fail
        // here.
        validateBuffer(buffer, name, buffer.count());
        values.resize(static_cast<size_t>(buffer.count()));
        if (buffer.isDense()) {
            std::memcpy(values.data(), buffer.dataPointer(), values.size() * sizeof(uint16_t));
            return;
        }
        const auto* storage = buffer.data<uint16_t>();
        stridedVisit(buffer, name, [&](size_t k, int64_t offset) { values[k] = storage[offset]; });
    });
    return values;
}

void PocketTtsStateEngine::reset(const Fp16Snapshot& snapshot) {
    for (int64_t i = 0; i < layers_; ++i) {
        // `at` throws if the snapshot holds fewer layers than the engine. Buffers written before
        // the throw stay written, but the position is not updated.
        writeStateBuffer(snapshot.kBuffers.at(static_cast<size_t>(i)), layerName("k_cache", i));
        writeStateBuffer(snapshot.vBuffers.at(static_cast<size_t>(i)), layerName("v_cache", i));
    }
    position_ = snapshot.position;
}

void PocketTtsStateEngine::resetToZero() {
    // The zero buffer is sized to `bufferCount`, so the layout validation passes only when every
    // state buffer has exactly that many elements.
    const std::vector<uint16_t> zeros(static_cast<size_t>(bufferCount), 0);
    for (int64_t i = 0; i < layers_; ++i) {
        writeStateBuffer(zeros, layerName("k_cache", i));
        writeStateBuffer(zeros, layerName("v_cache", i));
    }
    position_ = 0.0f;
}

PocketTtsStateEngine::Fp16Snapshot PocketTtsStateEngine::captureSnapshot() {
    Fp16Snapshot snapshot;
    for (int64_t i = 0; i < layers_; ++i) {
        snapshot.kBuffers.push_back(readStateBuffer(layerName("k_cache", i)));
        snapshot.vBuffers.push_back(readStateBuffer(layerName("v_cache", i)));
    }
    snapshot.position = position_;
    return snapshot;
}

void PocketTtsStateEngine::prefill(std::span<const float> flatConditioning, int64_t tokenCount) {
    // The tokens are split into blocks of at most `block`. For example, 600 tokens with a block of
    // 256 are sent as 256, 256 and 88 tokens starting at 0, 256 and 512. A `tokenCount` of 0 makes
    // no calls and leaves the position unchanged.
    constexpr int64_t block = PocketTtsConstants::condPrefillMaxTokens;
    for (int64_t a = 0; a < tokenCount; a += block) {
        const int64_t n = std::min(tokenCount - a, block);
        const float validLength = static_cast<float>(n);
        const ml::DictionaryFeatureProvider inputs(
            {{"conditioning", PocketTtsArrays::conditioningBlock(flatConditioning, a, n)},
             {"valid_len", PocketTtsArrays::float32Array({1}, std::span(&validLength, 1))},
             {"position", PocketTtsArrays::float32Array({1}, std::span(&position_, 1))}});
        const auto outputs = models_.prefill->prediction(inputs, *state_);
        const MultiArray* next = optionalCheckedOutput(
            outputs, "new_position", outputTypes::floats, 1,
            [](const ModelOutputFault& fault) { return PocketTTSError::processingFailed(fault.description()); });
        // When the model reports no "new_position", the position advances by the block's token
        // count.
        position_ = next ? PocketTtsArrays::firstValue(*next) : position_ + validLength;
    }
}

PocketTtsStateEngine::Frame PocketTtsStateEngine::generateFrame(std::span<const float> sequence,
                                                                std::span<const float> noise) {
    // Both inputs are cut to at most 32 values.
    const ml::DictionaryFeatureProvider inputs(
        {{"sequence", PocketTtsArrays::float32Array({1, 1, 32}, sequence.first(std::min<size_t>(sequence.size(), 32)))},
         {"latent_init", PocketTtsArrays::float32Array({1, 32}, noise.first(std::min<size_t>(noise.size(), 32)))},
         {"position", PocketTtsArrays::float32Array({1}, std::span(&position_, 1))}});
    const auto outputs = models_.generate->prediction(inputs, *state_);
    // A missing output becomes a `StateError` that `checkedOutput` throws. Any other fault is
    // thrown at once as `processingFailed`.
    const auto misread = [](const ModelOutputFault& fault) {
        if (!fault.isMissing()) throw PocketTTSError::processingFailed(fault.description());
        return StateError::missingOutput(fault.name);
    };
    const MultiArray* latent = &checkedOutput(outputs, "latent_final", outputTypes::floats, 32, misread);
    const MultiArray* eos = &checkedOutput(outputs, "is_eos", outputTypes::floats, 1, misread);
    // The position advances only after both outputs have passed their checks.
    position_ += 1.0f;
    Frame frame;
    const std::vector<float> values = PocketTtsArrays::readFloats(*latent, 32);
    std::copy(values.begin(), values.end(), frame.latent.begin());
    frame.eosLogit = PocketTtsArrays::firstValue(*eos);
    return frame;
}

PocketTtsStateEngine::Fp16Snapshot PocketTtsStateEngine::fp16Snapshot(const PocketTtsVoiceCacheSnapshot& snapshot,
                                                                      int64_t layers) {
    const auto count = static_cast<int64_t>(snapshot.layers.size());
    if (count != layers) {
        throw PocketTTSError::processingFailed("voice snapshot layer count " + std::to_string(count) +
                                               " != model layer count " + std::to_string(layers));
    }
    const int64_t seqLen = snapshot.cacheSeqLen;
    if (seqLen > PocketTtsConstants::kvCacheMaxLen) {
        throw PocketTTSError::processingFailed("voice snapshot seqLen " + std::to_string(seqLen) + " exceeds capacity 512");
    }
    Fp16Snapshot result;
    for (size_t i = 0; i < snapshot.layers.size(); ++i) {
        const std::vector<float>& cache = snapshot.layers[i].cache;
        // A layer holds its keys first and then its values, each `seqLen` × `width` floats. For
        // example, a `seqLen` of 100 needs 200 × `width` floats, split in half. A negative
        // `seqLen` is refused here.
        if (seqLen < 0 || static_cast<int64_t>(cache.size()) != seqLen * 2 * width) {
            throw PocketTTSError::processingFailed("voice snapshot layer " + std::to_string(i) + " has " +
                                                   std::to_string(cache.size()) + " floats, expected " +
                                                   std::to_string(seqLen * 2 * width));
        }
        const auto half = static_cast<size_t>(seqLen * width);
        // Every buffer has `bufferCount` elements; positions past `seqLen` stay zero, and with a
        // `seqLen` of 0 the buffers are all zeros.
        std::vector<uint16_t> keys(static_cast<size_t>(bufferCount), 0);
        std::vector<uint16_t> values(static_cast<size_t>(bufferCount), 0);
        if (half > 0) {
            ml::floatToFloat16(cache.data(), keys.data(), half);
            ml::floatToFloat16(cache.data() + half, values.data(), half);
        }
        result.kBuffers.push_back(std::move(keys));
        result.vBuffers.push_back(std::move(values));
    }
    // The position is taken from the first layer's offset. The empty case is reached only when
    // `layers` is 0, since the count check above must pass first.
    result.position = snapshot.layers.empty() ? 0.0f : static_cast<float>(snapshot.layers[0].offset);
    return result;
}

}  // namespace sonalith
