/*
 * Turns CTC log-probability frames into text. Each frame contributes one token id; `collapse`
 * drops blanks and repeats of the previous frame's id; `decodeCtcTokenIds` maps the surviving ids
 * to pieces and spacing. Both greedy decoders share this tail, and the model-output overload first
 * copies the array into nested float frames with `ctcFrames`.
 */
#include "Sonalith/ASR/Parakeet/SlidingWindow/CTC/CtcGreedyDecoder.hpp"

#include "Platform/ModelRuntime/MultiArray.hpp"
#include "Sonalith/Shared/TextRules.hpp"

#include <limits>
#include <string_view>

namespace sonalith {
namespace {

// Appends `id` unless it is the blank or repeats the previous frame's id.
void collapse(int64_t id, int64_t blankId, int64_t& previous, std::vector<int64_t>& ids) {
    if (id != blankId && id != previous) ids.push_back(id);
    // Updating `previous` even for a blank is what lets a blank split a repeat: ids 7, blank, 7
    // emit 7 twice, while 7, 7 emits it once.
    previous = id;
}

}  // namespace

std::string decodeCtcTokenIds(const std::vector<int64_t>& tokenIds, const CtcVocabulary& vocabulary) {
    std::string joined;
    for (int64_t id : tokenIds) {
        const auto piece = vocabulary.find(id);
        if (piece != vocabulary.end()) joined += piece->second;
    }
    // Marks are replaced only after the join, so the pieces "▁he", "llo", "▁world" give " hello
    // world", which the trim turns into "hello world".
    return std::string(TextRules::trimmedSpacesAndTabs(TextRules::replacingWordStartMarks(joined)));
}

std::string ctcGreedyDecode(const std::vector<std::vector<float>>& logProbs, const CtcVocabulary& vocabulary,
                            int64_t blankId) {
    std::vector<int64_t> ids;
    // -1 lies below every frame index, so the first frame's id is never taken as a repeat.
    int64_t previous = -1;
    for (const std::vector<float>& frame : logProbs) {
        if (frame.empty()) continue;
        size_t best = 0;
        for (size_t v = 1; v < frame.size(); ++v) {
            if (frame[v] > frame[best]) best = v;
        }
        collapse(static_cast<int64_t>(best), blankId, previous, ids);
    }
    return decodeCtcTokenIds(ids, vocabulary);
}

std::vector<std::vector<float>> ctcFrames(const ml::MultiArray& logProbs) {
    const std::vector<int64_t>& shape = logProbs.shape();
    if (shape.size() < 3 || !logProbs.isValid()) return {};
    const int64_t frames = shape[1];
    const int64_t width = shape[2];
    std::vector<std::vector<float>> result(static_cast<size_t>(frames), std::vector<float>(static_cast<size_t>(width)));
    // Only a dense Float32 array is read straight from its buffer; any other element type or
    // layout goes through the array's own element access, converted to float.
    const bool denseFloats = logProbs.dataType() == ml::MultiArrayDataType::Float32 && logProbs.isDense();
    const float* dense = denseFloats ? logProbs.data<float>() : nullptr;
    for (int64_t t = 0; t < frames; ++t) {
        for (int64_t v = 0; v < width; ++v) {
            const int64_t position = t * width + v;
            result[static_cast<size_t>(t)][static_cast<size_t>(v)] =
                dense != nullptr ? dense[position] : static_cast<float>(logProbs[position]);
        }
    }
    return result;
}

std::string ctcGreedyDecode(const ml::MultiArray& logProbs, const CtcVocabulary& vocabulary, int64_t blankId) {
    std::vector<int64_t> ids;
    int64_t previous = -1;
    for (const std::vector<float>& frame : ctcFrames(logProbs)) {
        int64_t best = 0;
        float bestValue = -std::numeric_limits<float>::infinity();
        for (size_t v = 0; v < frame.size(); ++v) {
            if (frame[v] > bestValue) {
                bestValue = frame[v];
                best = static_cast<int64_t>(v);
            }
        }
        collapse(best, blankId, previous, ids);
    }
    return decodeCtcTokenIds(ids, vocabulary);
}

}  // namespace sonalith
