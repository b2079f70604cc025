#pragma once

#include <vector>

// The Karras noise schedule of StyleTTS2's diffusion sampler (the fused sampler model carries
// it inside; this is its reference).
namespace sonalith::StyleTTS2DiffusionSchedule {

// numSteps + 1 levels falling from sigmaMax to sigmaMin, then 0:
// sigma[i] = (a + i / (N − 1) · (b − a))^rho with a = sigmaMax^(1/rho), b = sigmaMin^(1/rho).
// Fewer than 2 steps give [sigmaMax, 0] (one step) or [0] (none).
std::vector<double> karrasSigmas(int numSteps, double sigmaMin, double sigmaMax, double rho);

}  // namespace sonalith::StyleTTS2DiffusionSchedule
