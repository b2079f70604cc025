#pragma once

#include <stdint.h>

namespace fastcluster_detail {

// Rows are stored eight to a panel, coordinate after coordinate: value k of the row in lane l of
// a panel is panel[k * panelWidth + l].
inline constexpr int32_t panelWidth = 8;

// out[p * panelWidth + l] = the squared Euclidean distance between `x` (dim values) and the row in
// lane l of panels[p], for every lane of the `count` panels. Every sum runs over the coordinates
// in order, 0 to dim - 1, with each difference squared and added separately rounded, exactly as
// `squaredDistance` does, so each value is that loop's bit for bit; only the lanes (and several
// panels) go side by side, in AVX2 registers where the processor has them. Does not check for
// NaN.
void panelSquaredDistances(const double* x, const double* const* panels, int32_t count, int32_t dim,
                           double* out) noexcept;

// The same for several rows `xs` at once (one pass over the panels serves them all), into
// out[q * count * panelWidth + p * panelWidth + l] for query q. Bit for bit the one-pair loop's.
void panelSquaredDistancesForQueries(const double* const* xs, int32_t queries, const double* const* panels, int32_t count,
                                     int32_t dim, double* out) noexcept;

// The same without vector registers: the path on processors without AVX2, and the reference the
// vector variant is tested against.
void portablePanelSquaredDistances(const double* x, const double* const* panels, int32_t count, int32_t dim,
                                   double* out) noexcept;

// The one-pair loop: double sum = 0; for (k) { double d = x[k] - row[k]; sum += d * d; }
double squaredDistance(const double* x, const double* row, int32_t dim) noexcept;

}  // namespace fastcluster_detail
