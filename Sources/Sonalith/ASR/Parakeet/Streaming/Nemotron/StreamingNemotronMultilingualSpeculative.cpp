// Speculative blank decoding: one decoder step and one batched joint judge K frames at once;
// an all-blank window is skipped whole, a hit frame emits its token and is drained with the
// single-frame models, and the next window starts right after it.
#include "Platform/ModelRuntime/Float16.hpp"
#include "Sonalith/ASR/Parakeet/ASRError.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/Nemotron/NemotronMultilingualArrays.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronMultilingualImpl.hpp"

#include <algorithm>
#include <cfloat>

namespace sonalith {
namespace {

using ml::MultiArray;
using ml::MultiArrayDataType;
using Arrays = NemotronMultilingualArrays;

// Sets the fixed width of each window row. The window array is [1, K, kWidth].
constexpr int64_t kWidth = 640;
// Caps the single-frame steps run on a hit frame at 9. Each non-blank step emits one token, and
// after 9 steps the frame is left even without a blank.
constexpr int kMaxDrainedSymbols = 9;

const MultilingualStepFailures kDrainFailures{"Drain B3+B1 failed", "Drain B2 failed", "Drain B1 failed", "Drain decoder failed",
                                              "Drain joint failed", false};

// Row `frame` of rank-4 logits [1, K, 1, V]: the best token, or the blank when no score beats
// the lowest finite value (all minus infinity, or not numbers).
int64_t bestTokenOfRow(const MultiArray& logits, int64_t frame, int64_t blank) {
    // Element (frame, k) sits at frame * strides[1] + k * strides[3]. Both paths return the first
    // maximum. Example: scores {1, 3, 3} give 1.
    const int64_t vocabulary = logits.shape()[3];
    const int64_t base = frame * logits.strides()[1];
    const int64_t stride = logits.strides()[3];
    if (logits.dataType() == MultiArrayDataType::Float32 && stride == 1) {
        const float* row = logits.data<float>() + base;
        return std::max_element(row, row + vocabulary) - row;
    }
    int64_t best = blank;
    float bestScore = -FLT_MAX;
    for (int64_t k = 0; k < vocabulary; ++k) {
        const int64_t at = base + k * stride;
        const float score = logits.dataType() == MultiArrayDataType::Float16 ? ml::float16ToFloat(logits.data<uint16_t>()[at])
                                                                             : logits.data<float>()[at];
        if (score > bestScore) {
            best = k;
            bestScore = score;
        }
    }
    return best;
}

// The logits must be rank 4, with at least `rows` entries on axis 1 and at least one vocabulary
// entry.
void requireLogitsRows(const MultiArray& logits, int64_t rows) {
    requireFloatArray(logits, "logits");
    const auto& shape = logits.shape();
    if (shape.size() != 4 || shape[1] < rows || shape[3] < 1) {
        throw ASRError::processingFailed("joint_noencproj_batched \"logits\" must be [1, K, 1, V] with K = " + std::to_string(rows));
    }
}

// Rows 0 to valid - 1 take frames t to t + valid - 1 of `encoderProj`; the rest are zero.
void fillWindow(MultiArray& window, const MultiArray& encoderProj, int64_t t, int64_t valid) {
    // Rows from valid up to K are zeroed on every call, because the buffer is reused and would
    // otherwise keep frames from an earlier window. Example: K = 4 and valid = 2 zero rows 2 and
    // 3. Each filled row is written through a [1, 1, kWidth] view over that row.
    float* rows = window.data<float>();
    const int64_t k = window.shape()[1];
    std::fill(rows + valid * kWidth, rows + k * kWidth, 0.0f);
    for (int64_t i = 0; i < valid; ++i) {
        MultiArray row = MultiArray::wrap(rows + i * kWidth, {1, 1, kWidth}, MultiArrayDataType::Float32, {kWidth, kWidth, 1});
        Arrays::fillEncoderProjStep(row, encoderProj, t + i);
    }
}

}  // namespace

void StreamingNemotronMultilingualAsrManager::Impl::runSpeculativeBlankDecodeV2(MultilingualChunkStage& stage, const MultiArray& encoded,
                                                                                const MultiArray& encoderProj, int64_t numEncoderFrames) {
    const int64_t k = jointNoEncProjBatchedK;
    const int64_t blank = config.blankIdx;
    // Reallocates the reused window only when K changes.
    if (!encProjBatchReusable || encProjBatchReusable->shape()[1] != k) {
        encProjBatchReusable = MultiArray({1, k, kWidth}, MultiArrayDataType::Float32);
    }
    if (numEncoderFrames < 1) return;
    const MultiArray length = tokenLengthInput(tokenLenBuf);
    // Each window runs one decoder step on the current token and state, and one batched joint call
    // scores up to K frames against it. All-blank windows advance by `valid` frames and leave h
    // and c as they were. A hit at row i emits the token at frame t + i with the decoder's new
    // state, drains that frame, and restarts at the next frame. Example: t = 0, K = 4, hit at row
    // 2 gives a token at frame 2 and a next window starting at 3.
    for (int64_t t = 0; t < numEncoderFrames;) {
        const int64_t valid = std::min(numEncoderFrames - t, k);
        const auto step = predictWith(*decoder,
                                      ml::DictionaryFeatureProvider({{"token", tokenInput(tokenInputBuf, stage.token)},
                                                                     {"token_length", length},
                                                                     {"h_in", stage.h},
                                                                     {"c_in", stage.c}}),
                                      decoderPredictionOptions);
        const char* decoderFailure = "Speculative decoder failed";
        const MultiArray* decoderOut = &requireOutput(step, "decoder_out", outputTypes::floats, 1, decoderFailure);
        const MultiArray* hOut = &requireOutput(step, "h_out", outputTypes::floats, 1, decoderFailure);
        const MultiArray* cOut = &requireOutput(step, "c_out", outputTypes::floats, 1, decoderFailure);
        const MultiArray sliced = Arrays::sliceDecoderOutput(*decoderOut);
        fillWindow(*encProjBatchReusable, encoderProj, t, valid);
        const auto joint = predictWith(*jointNoEncProjBatched,
                                       ml::DictionaryFeatureProvider({{"encoder_proj", *encProjBatchReusable}, {"decoder", sliced}}),
                                       jointNoEncProjBatchedPredictionOptions);
        const MultiArray* logits =
            &requireOutput(joint, "logits", outputTypes::floats, 1, "Speculative joint_noencproj_batched failed");
        requireLogitsRows(*logits, valid);
        std::optional<std::pair<int64_t, int64_t>> hit;
        // Scans only the valid rows and stops at the first non-blank one.
        for (int64_t i = 0; i < valid && !hit; ++i) {
            const int64_t token = bestTokenOfRow(*logits, i, blank);
            if (token != blank) hit = {i, token};
        }
        stage.specWindowsTotal += 1;
        if (!hit) {
            stage.specWindowsAllBlank += 1;
            t += valid;
            continue;
        }
        stage.specWindowsHitNonBlank += 1;
        const int64_t frame = t + hit->first;
        emitToken(stage, hit->second, frame, *hOut, *cOut);
        drainFrame(stage, encoded, encoderProj, frame);
        t = frame + 1;
    }
}

void StreamingNemotronMultilingualAsrManager::Impl::drainFrame(MultilingualChunkStage& stage, const MultiArray& encoded,
                                                               const MultiArray& encoderProj, int64_t frame) {
    // Reuses the preallocated step buffers when they exist, and otherwise extracts fresh arrays
    // for this frame.
    MultiArray step = encoderStepBuf ? *encoderStepBuf : Arrays::extractEncoderStep(encoded, frame);
    if (encoderStepBuf) Arrays::fillEncoderStep(step, encoded, frame);
    OptionalArray projected;
    // Prepares the projected step only when decoder_joint_noencproj is loaded. chooseDecodePath is
    // told whether it is available.
    if (decoderJointNoEncProj) {
        projected = encoderProjStepBuf ? *encoderProjStepBuf : Arrays::extractEncoderProjStep(encoderProj, frame);
        if (encoderProjStepBuf) Arrays::fillEncoderProjStep(*projected, encoderProj, frame);
    }
    const MultiArray length = tokenLengthInput(tokenLenBuf);
    // Each step starts from the latest token and state. A blank ends the drain; any other token is
    // emitted and the loop runs again, up to kMaxDrainedSymbols times.
    for (int drained = 0; drained < kMaxDrainedSymbols; ++drained) {
        const auto path = chooseDecodePath(*this, projected.has_value());
        if (!path) throw ASRError::processingFailed(kNoDecodePath);
        MultilingualSymbolStep result =
            runSymbolStep(*this, *path, tokenInput(tokenInputBuf, stage.token), length, stage.h, stage.c, step, projected, kDrainFailures);
        if (result.token == config.blankIdx) return;
        emitToken(stage, result.token, frame, result.h, result.c);
    }
}

}  // namespace sonalith
