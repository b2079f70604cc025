#pragma once

#include <span>

namespace sonalith::dsp {

// Row-major double-precision products on OpenBLAS, for statistics that need the precision
// (clustering). Operands are dense; `transposeA` / `transposeB` read a stored matrix as its
// transpose. Throw std::invalid_argument when a span holds fewer values than the shape needs.

// c (m×n) = op(a) · op(b): a is stored m×k (k×m when transposed), b k×n (n×k when transposed).
void multiplyDouble(std::span<const double> a, bool transposeA, std::span<const double> b, bool transposeB,
                    std::span<double> c, int m, int n, int k);

// y = op(a) · x, with a stored rows×columns: y holds rows values (columns when transposed).
void multiplyVectorDouble(std::span<const double> a, bool transposeA, std::span<const double> x, std::span<double> y,
                          int rows, int columns);

}  // namespace sonalith::dsp
