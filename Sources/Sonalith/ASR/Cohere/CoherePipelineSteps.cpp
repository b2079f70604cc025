/*
 * Helpers for the Cohere decoding step: the valid encoder frame count, zero filling, the two
 * attention masks, the float32 copy of logits, and the two score adjustments applied before
 * argmax. Masks are 0 where a position is visible and −10000 where it is hidden. Dense Float16 and
 * Float32 arrays are written through raw pointers, and any other layout or type goes element by
 * element.
 */
#include "Sonalith/ASR/Cohere/CoherePipeline.hpp"

#include "Platform/ModelRuntime/Float16.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <unordered_set>

namespace sonalith {
namespace {

using ml::MultiArray;
using ml::MultiArrayDataType;

// Added to the attention scores of a hidden position.
constexpr float kMaskedOut = -10000.0f;
// Far below ordinary logits, so a banned token loses to any unbanned one.
constexpr float kBanned = -1e9f;

// Writes `value` into the elements at row-major positions [begin, end) of a dense array; other
// layouts and types go through element access.
void fillRange(MultiArray& array, int64_t begin, int64_t end, float value) {
    if (begin >= end) return;
    if (array.isDense() && array.dataType() == MultiArrayDataType::Float16) {
        std::fill(array.data<uint16_t>() + begin, array.data<uint16_t>() + end, ml::floatToFloat16(value));
    } else if (array.isDense() && array.dataType() == MultiArrayDataType::Float32) {
        std::fill(array.data<float>() + begin, array.data<float>() + end, value);
    } else {
        for (int64_t i = begin; i < end; ++i) array.setValue(i, value);
    }
}

}  // namespace

// The product is taken in 64 bits so a large featureLength × encoderFrames does not overflow int.
// Example: featureLength 1000 gives ceil(438000 / 3500) = ceil(125.14) = 126. A featureLength of 0
// gives 1.
int CoherePipeline::encoderValidFrames(int featureLength, int encoderSeqLen, int melFrames, int encoderFrames) {
    const int64_t product = static_cast<int64_t>(featureLength) * encoderFrames;
    const int64_t ceiling = static_cast<int64_t>(std::ceil(static_cast<double>(product) / static_cast<double>(melFrames)));
    return static_cast<int>(std::max<int64_t>(1, std::min<int64_t>(encoderSeqLen, ceiling)));
}

// All-zero bits are 0 for these four types, so dense arrays of them are cleared with memset;
// anything else goes through fill.
void CoherePipeline::zeroFill(MultiArray& array) {
    const auto type = array.dataType();
    const bool isFlatType = type == MultiArrayDataType::Float16 || type == MultiArrayDataType::Float32 ||
                            type == MultiArrayDataType::Int32 || type == MultiArrayDataType::Double;
    if (array.count() == 0) return;
    if (array.isDense() && isFlatType) {
        std::memset(array.dataPointer(), 0, static_cast<size_t>(array.count()) * ml::elementSize(type));
        return;
    }
    array.fill(0.0);
}

// Example: encoderSeqLen 438 and encoderValid 219 leave positions 0 to 218 at 0 and hide 219 to
// 437. encoderValid is clamped to [0, encoderSeqLen].
MultiArray CoherePipeline::buildCrossAttentionMask(int encoderSeqLen, int encoderValid, MultiArrayDataType dtype) {
    MultiArray mask({1, 1, 1, encoderSeqLen}, dtype);
    zeroFill(mask);
    fillRange(mask, std::max(0, std::min(encoderSeqLen, encoderValid)), encoderSeqLen, kMaskedOut);
    return mask;
}

// The dynamic mask is step + 1 zeros. The static mask is maxSeqLen long with positions after step
// hidden, so step 4 leaves positions 0 to 4 visible.
MultiArray CoherePipeline::buildSelfAttentionMask(int step, bool useStatic, MultiArrayDataType dtype) {
    if (!useStatic) {
        MultiArray mask({1, 1, 1, step + 1}, dtype);
        zeroFill(mask);
        return mask;
    }
    MultiArray mask({1, 1, 1, CohereAsrConfig::maxSeqLen}, dtype);
    zeroFill(mask);
    fillRange(mask, std::max(0, step + 1), CohereAsrConfig::maxSeqLen, kMaskedOut);
    return mask;
}

std::vector<float> CoherePipeline::copyLogitsFloat32(const MultiArray& array) {
    std::vector<float> scores(static_cast<size_t>(array.count()));
    if (scores.empty()) return scores;
    if (array.isDense() && array.dataType() == MultiArrayDataType::Float16) {
        ml::float16ToFloat(array.data<uint16_t>(), scores.data(), scores.size());
    } else if (array.isDense() && array.dataType() == MultiArrayDataType::Float32) {
        std::memcpy(scores.data(), array.data<float>(), scores.size() * sizeof(float));
    } else {
        for (int64_t i = 0; i < array.count(); ++i) scores[size_t(i)] = static_cast<float>(array[i]);
    }
    return scores;
}

// Each distinct in-range id is penalised once. Positive scores are divided and negative ones
// multiplied, so with penalty 2, 3 becomes 1.5 and −3 becomes −6.
void CoherePipeline::applyRepetitionPenalty(std::vector<float>& scores, const std::vector<int64_t>& history, float penalty) {
    if (penalty == 1.0f || history.empty()) return;
    std::unordered_set<int64_t> seen;
    for (int64_t id : history) {
        if (id < 0 || id >= static_cast<int64_t>(scores.size()) || !seen.insert(id).second) continue;
        float& score = scores[size_t(id)];
        score = score >= 0.0f ? score / penalty : score * penalty;
    }
}

void CoherePipeline::applyNoRepeatNgram(std::vector<float>& scores, const std::vector<int64_t>& history, int n) {
    const int64_t length = static_cast<int64_t>(history.size());
    // n below 1 turns the ban off, and a history shorter than n − 1 has no context yet.
    if (n < 1 || length < n - 1) return;
    auto ban = [&scores](int64_t id) {
        if (id >= 0 && id < static_cast<int64_t>(scores.size())) scores[size_t(id)] = kBanned;
    };
    if (n == 1) {
        for (int64_t id : history) ban(id);
        return;
    }
    // The last n − 1 tokens are the context. Every earlier window that starts with them bans the
    // token that followed. Example: n 3 and history [5, 7, 9, 5, 7] match at start 0, so 9 is
    // banned.
    const auto context = history.end() - (n - 1);
    for (int64_t start = 0; start + n <= length; ++start) {
        if (std::equal(context, history.end(), history.begin() + start)) ban(history[size_t(start + n - 1)]);
    }
}

}  // namespace sonalith
