// The plain sgemm rate that the encoder benchmarks hold the runtime's products against.
#pragma once

#include "Support/ConformerWriter.hpp"

#include <vector>

namespace sonalith::benchsupport {

// GFLOP/s of OpenBLAS sgemm over `products` (row-major, the weight transposed, as linear layers
// take it; each product's best of 10 x its count calls), on `threads` OpenBLAS threads (0: as
// many as the process gave OpenBLAS, SONALITH_BLAS_THREADS); the process's count is restored.
double sgemmGflops(const std::vector<testsupport::MatrixProduct>& products, int threads = 0);

}  // namespace sonalith::benchsupport
