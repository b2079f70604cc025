#include "Platform/ModelRuntime/Kernels/RowNormalization.hpp"

#include <cmath>

namespace sonalith::ml::kernels {

namespace {

// Float arithmetic after the statistics, the same in both loops so that equal statistics give
// equal bits.
inline float normalized(float value, float center, float scale, const RowScaling& s, int64_t i) {
    float result = (value - center) * scale;
    if (s.gamma != nullptr) result *= s.gamma[i];
    if (s.beta != nullptr) result += s.beta[i];
    return result;
}

// Independent partial sums, few enough to stay in registers, many enough to fill the widest
// vectors of doubles twice over and hide the adds' latency.
constexpr int lanes = 16;

}  // namespace

void normalizeRowsPlain(const float* x, int64_t rows, int64_t width, const RowScaling& scaling, float* out) {
    for (int64_t r = 0; r < rows; ++r) {
        const float* row = x + r * width;
        float* outRow = out + r * width;
        double sum = 0.0;
        for (int64_t i = 0; i < width; ++i) sum += row[i];
        const double mean = sum / static_cast<double>(width);
        double squares = 0.0;
        for (int64_t i = 0; i < width; ++i) squares += (row[i] - mean) * (row[i] - mean);
        const float scale = static_cast<float>(1.0 / std::sqrt(squares / static_cast<double>(width) + scaling.epsilon));
        const float center = static_cast<float>(mean);
        for (int64_t i = 0; i < width; ++i) outRow[i] = normalized(row[i], center, scale, scaling, i);
    }
}

namespace {

// The fast loop, inlined into one copy per instruction set below.
__attribute__((always_inline)) inline void normalizeRowsInLanes(const float* x, int64_t rows, int64_t width,
                                                                 const RowScaling& scaling, float* out) {
    const int64_t whole = width / lanes * lanes;
    for (int64_t r = 0; r < rows; ++r) {
        const float* row = x + r * width;
        float* outRow = out + r * width;
        double sums[lanes] = {};
        for (int64_t i = 0; i < whole; i += lanes) {
            for (int j = 0; j < lanes; ++j) sums[j] += row[i + j];
        }
        double sum = 0.0;
        for (int64_t i = whole; i < width; ++i) sum += row[i];
        for (double partial : sums) sum += partial;
        const double mean = sum / static_cast<double>(width);

        double squareSums[lanes] = {};
        for (int64_t i = 0; i < whole; i += lanes) {
            for (int j = 0; j < lanes; ++j) {
                const double difference = row[i + j] - mean;
                squareSums[j] += difference * difference;
            }
        }
        double squares = 0.0;
        for (int64_t i = whole; i < width; ++i) squares += (row[i] - mean) * (row[i] - mean);
        for (double partial : squareSums) squares += partial;

        const float scale = static_cast<float>(1.0 / std::sqrt(squares / static_cast<double>(width) + scaling.epsilon));
        const float center = static_cast<float>(mean);
        if (scaling.gamma != nullptr && scaling.beta != nullptr) {
            for (int64_t i = 0; i < width; ++i) outRow[i] = (row[i] - center) * scale * scaling.gamma[i] + scaling.beta[i];
        } else {
            for (int64_t i = 0; i < width; ++i) outRow[i] = normalized(row[i], center, scale, scaling, i);
        }
    }
}

__attribute__((target("avx512f"))) void normalizeRowsAvx512(const float* x, int64_t rows, int64_t width,
                                                             const RowScaling& scaling, float* out) {
    normalizeRowsInLanes(x, rows, width, scaling, out);
}

__attribute__((target("avx2"))) void normalizeRowsAvx2(const float* x, int64_t rows, int64_t width,
                                                       const RowScaling& scaling, float* out) {
    normalizeRowsInLanes(x, rows, width, scaling, out);
}

void normalizeRowsBaseline(const float* x, int64_t rows, int64_t width, const RowScaling& scaling, float* out) {
    normalizeRowsInLanes(x, rows, width, scaling, out);
}

using RowsFunction = void (*)(const float*, int64_t, int64_t, const RowScaling&, float*);

// Chosen once by hand rather than by target clones: a clone's resolver runs while the program
// is being relocated, before a sanitizer's runtime is ready, and crashes sanitized builds.
RowsFunction widestRowsFunction() {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f")) return normalizeRowsAvx512;
    if (__builtin_cpu_supports("avx2")) return normalizeRowsAvx2;
    return normalizeRowsBaseline;
}

}  // namespace

void normalizeRowsFast(const float* x, int64_t rows, int64_t width, const RowScaling& scaling, float* out) {
    static const RowsFunction rowsFunction = widestRowsFunction();
    rowsFunction(x, rows, width, scaling, out);
}

}  // namespace sonalith::ml::kernels
