/*
 * Builds the Karras sigma sequence: it interpolates linearly in sigma^(1/rho) space, raises each
 * value back to the power rho, and appends a final 0.
 */
#include "Sonalith/TTS/StyleTTS2/Pipeline/Sampler/StyleTTS2DiffusionSchedule.hpp"

#include <cmath>

namespace sonalith::StyleTTS2DiffusionSchedule {

std::vector<double> karrasSigmas(int numSteps, double sigmaMin, double sigmaMax, double rho) {
    if (numSteps < 1) return {0.0};
    if (numSteps == 1) return {sigmaMax, 0.0};
    const double a = std::pow(sigmaMax, 1.0 / rho);
    const double b = std::pow(sigmaMin, 1.0 / rho);
    std::vector<double> sigmas;
    for (int i = 0; i < numSteps; ++i) {
        // For example, numSteps 2 gives fractions 0 and 1, so the result is [sigmaMax, sigmaMin,
        // 0].
        const double fraction = static_cast<double>(i) / static_cast<double>(numSteps - 1);
        sigmas.push_back(std::pow(a + fraction * (b - a), rho));
    }
    sigmas.push_back(0.0);
    return sigmas;
}

}  // namespace sonalith::StyleTTS2DiffusionSchedule
