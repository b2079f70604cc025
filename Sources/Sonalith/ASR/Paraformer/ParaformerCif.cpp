/*
 * Continuous integrate-and-fire over encoder rows: each row's weight adds to a running sum, and
 * when the sum reaches the threshold, the embedding fires and the weight left over starts the next
 * one.
 */
#include "Sonalith/ASR/Paraformer/ParaformerCif.hpp"

#include "Sonalith/ASR/Paraformer/ParaformerConfig.hpp"

#include <cstddef>

namespace sonalith::ParaformerCif {

std::vector<std::vector<float>> integrateAndFire(const std::vector<std::vector<float>>& encRows,
                                                 const std::vector<float>& alphas) {
    // With no rows, width falls back to encoderDim. The tail adds only 0.45, which is below the
    // threshold, so nothing fires.
    const size_t width = encRows.empty() ? size_t(ParaformerConfig::encoderDim) : encRows.front().size();
    float accumulated = 0.0f;
    std::vector<float> current(width, 0.0f);
    std::vector<std::vector<float>> fired;
    for (size_t i = 0; i < encRows.size() && i < alphas.size(); ++i) {
        const std::vector<float>& row = encRows[i];
        const float weight = alphas[i];
        accumulated += weight;
        if (accumulated < ParaformerConfig::cifThreshold) {
            for (size_t d = 0; d < width; ++d) current[d] += weight * row[d];
            continue;
        }
        // Example: a sum of 0.7 plus weight 0.5 gives remainder 0.2 and used 0.3. The fired
        // embedding gets 0.3 × row, and the next one starts at 0.2 × row.
        const float remainder = accumulated - ParaformerConfig::cifThreshold;
        const float used = weight - remainder;
        for (size_t d = 0; d < width; ++d) current[d] += used * row[d];
        fired.push_back(current);
        for (size_t d = 0; d < width; ++d) current[d] = remainder * row[d];
        accumulated = remainder;
    }
    // The tail weight lets a partial embedding that reached at least 0.55 fire as the last token.
    accumulated += ParaformerConfig::cifTailThreshold;
    if (accumulated >= ParaformerConfig::cifThreshold) fired.push_back(current);
    return fired;
}

}  // namespace sonalith::ParaformerCif
