#pragma once

#include <vector>

namespace sonalith {

// Continuous integrate-and-fire: sums weighted encoder frames into one acoustic embedding per
// token, firing whenever the running weight reaches 1.
namespace ParaformerCif {

// `encRows` share one width; `alphas` has at least one weight per row (extra weights are
// ignored). At most one embedding fires per row; after the last row 0.45 is added and a
// partial embedding that then reaches 1 is kept unscaled. All arithmetic in single precision.
std::vector<std::vector<float>> integrateAndFire(const std::vector<std::vector<float>>& encRows,
                                                 const std::vector<float>& alphas);

}  // namespace ParaformerCif

}  // namespace sonalith
