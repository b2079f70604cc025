#pragma once

#include "Platform/Base/SonalithError.hpp"
#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsStateModels.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace sonalith {

namespace ml {
class MultiArray;
class State;
}
struct PocketTtsVoiceCacheSnapshot;

// The flow transformer of the `aneState` placement: the key-value caches live in the state of
// the multifunction model ("k_cache<i>" and "v_cache<i>", 524,288 Float16 values each, position
// then head then value) and the engine keeps the position beside them. One engine per session;
// its operations run one after another from the session's loop (not thread-safe).
class PocketTtsStateEngine {
public:
    static constexpr int64_t bufferCount = 512 * 16 * 64;

    // No message of its own beyond the case and the buffer named.
    class StateError : public SonalithError {
    public:
        enum class Kind { stateBufferMismatch, unsupportedStateLayout, missingOutput };

        static StateError stateBufferMismatch(std::string name, int64_t expected, int64_t actual);
        static StateError unsupportedStateLayout(std::string name);
        static StateError missingOutput(std::string name);

        Kind kind;
        std::string name;
        int64_t expected = 0;
        int64_t actual = 0;

    private:
        StateError(Kind kind, std::string name, int64_t expected, int64_t actual, const std::string& message);
    };

    // The whole state in half precision (IEEE binary16 bit patterns, logical order) and its position.
    struct Fp16Snapshot {
        std::vector<std::vector<uint16_t>> kBuffers;
        std::vector<std::vector<uint16_t>> vBuffers;
        float position = 0.0f;
    };

    struct Frame {
        std::array<float, 32> latent{};
        float eosLogit = 0.0f;
    };

    // Makes the state from the "generate" function.
    PocketTtsStateEngine(PocketTtsStateModels models, int64_t layers);
    ~PocketTtsStateEngine();

    float position() const { return position_; }

    // The position moves only after every buffer was written.
    void reset(const Fp16Snapshot& snapshot);
    void resetToZero();
    Fp16Snapshot captureSnapshot();
    // Tokens of 1024 values each, in blocks of at most 256 per "prefill" call; the position
    // follows "new_position" when the model gives one, else the block sizes.
    void prefill(std::span<const float> flatConditioning, int64_t tokenCount);
    // One "generate" call; the position advances by one on success.
    Frame generateFrame(std::span<const float> sequence, std::span<const float> noise);

    // A voice file's cache as half precision (round to nearest even), zeros past its positions.
    // Throws PocketTTSError::processingFailed for a wrong layer count, more than 512 positions
    // or a layer of the wrong size.
    static Fp16Snapshot fp16Snapshot(const PocketTtsVoiceCacheSnapshot& snapshot, int64_t layers);

private:
    void writeStateBuffer(std::span<const uint16_t> values, const std::string& name);
    std::vector<uint16_t> readStateBuffer(const std::string& name);

    PocketTtsStateModels models_;
    std::shared_ptr<ml::State> state_;
    int64_t layers_;
    float position_ = 0.0f;
};

}  // namespace sonalith
