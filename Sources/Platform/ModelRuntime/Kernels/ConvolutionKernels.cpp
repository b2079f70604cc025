// conv and conv_transpose, 1-D and 2-D, with groups, strides, dilations and every pad type.
// Cross-correlation (no kernel flip); conv_transpose is the gradient of conv.
#include "Platform/ModelRuntime/Kernels/ConvolutionKernels.hpp"

#include "Platform/ModelRuntime/Kernels/IntraOpPool.hpp"
#include "Platform/ModelRuntime/Kernels/KernelFamilies.hpp"
#include "Platform/ModelRuntime/Kernels/MatrixKernels.hpp"

#include <cblas.h>
#include <immintrin.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

namespace sonalith::ml {

namespace kernels {

namespace {

// im2col and col2im work on chunks of output (input for col2im) positions so the column
// buffer stays cache-sized however long the signal is.
constexpr int64_t columnBufferFloats = int64_t{1} << 20;
// Below this many column values one thread fills them faster than the pool can start.
constexpr int64_t parallelColumnFloats = int64_t{1} << 16;

// Picks how many positions one im2col/col2im chunk covers: as many as keep rows * chunk near
// columnBufferFloats, but never fewer than 64 and never more than there are positions. For
// example, rows = 256 * 9 = 2304 gives 1048576 / 2304 = 455 positions per chunk; with only 100
// positions the chunk is 100. With zero positions it still returns 1, so callers' loops stay well
// formed.
int64_t chunkLength(int64_t rows, int64_t positions) {
    const int64_t fitting = std::max<int64_t>(64, columnBufferFloats / std::max<int64_t>(rows, 1));
    return std::max<int64_t>(1, std::min(fitting, positions));
}

// One column buffer per calling thread. It only grows, so after the largest convolution it keeps
// that size, and the reference stays valid until the same thread asks for more. A request for 0
// floats returns the buffer as it is.
std::vector<float>& columnScratch(size_t floats) {
    thread_local std::vector<float> scratch;
    if (scratch.size() < floats) scratch.resize(floats);
    return scratch;
}

// Sets every output plane to its channel's bias, or to 0 with no bias. The GEMM and col2im paths
// only add into the output, so this must run first or they would sum onto uninitialized memory.
void fillBias(const ConvGeometry& g, const float* bias, float* out) {
    const int64_t area = g.outputArea();
    for (int64_t n = 0; n < g.batch; ++n) {
        for (int64_t c = 0; c < g.outChannels; ++c) {
            float* plane = out + (n * g.outChannels + c) * area;
            std::fill(plane, plane + area, bias == nullptr ? 0.0f : bias[c]);
        }
    }
}

// Output positions o whose input o * stride + offset falls in [0, input): [first, last).
struct ValidRange {
    int64_t first = 0;
    int64_t last = 0;
};

// The offset is the tap's shift, kw * dilation - padBegin. For input 10, stride 2 and offset -1:
// first = (1 + 1) / 2 = 1 and last = 9 / 2 + 1 = 5 + 1 = 6. So outputs 1..5 read inputs 1, 3, 5,
// 7, 9. Both ends are clamped to the output size, and first can end up past last, so callers must
// treat last <= first as empty.
ValidRange forwardRange(const WindowAxis& axis, int64_t offset) {
    // Ceiling division of -offset by stride, used only for negative offsets.
    const int64_t first = offset >= 0 ? 0 : (-offset + axis.stride - 1) / axis.stride;
    // The guard is needed because integer division truncates toward zero. With input 3, stride 2
    // and offset 3, the formula gives (-1) / 2 + 1 = 1, but no output is valid.
    const int64_t last = offset > axis.input - 1 ? 0 : (axis.input - 1 - offset) / axis.stride + 1;
    return {std::min(first, axis.output), std::clamp(last, int64_t{0}, axis.output)};
}

// Input positions i whose output i * stride + offset falls in [0, output): [first, last).
ValidRange transposedRange(const WindowAxis& axis, int64_t offset) {
    // Same arithmetic as forwardRange with the roles swapped: positions walk the input and must
    // land inside the output.
    const int64_t first = offset >= 0 ? 0 : (-offset + axis.stride - 1) / axis.stride;
    const int64_t last = offset > axis.output - 1 ? 0 : (axis.output - 1 - offset) / axis.stride + 1;
    return {std::min(first, axis.input), std::clamp(last, int64_t{0}, axis.input)};
}

// Column row (kh, kw) of one input plane for output positions [begin, end): what each position
// reads through that tap, 0 where it reads padding. Whole runs of an output row are copied at once.
void im2colRow(const ConvGeometry& g, const float* plane, int64_t kh, int64_t kw, int64_t begin, int64_t end,
               float* row) {
    // Walks the chunk one output row at a time. Inside a row, the valid columns for this kw are a
    // single run (found once below), so each segment becomes zeros, then a copy, then zeros.
    const WindowAxis& h = g.height;
    const WindowAxis& w = g.width;
    const int64_t widthOffset = kw * w.dilation - w.padBegin;
    // Valid output columns depend only on kw and not on the row, so they are computed once for all
    // rows.
    const ValidRange valid = forwardRange(w, widthOffset);
    for (int64_t p = begin; p < end;) {
        const int64_t oh = p / w.output;
        const int64_t from = p - oh * w.output;  // output columns [from, to) of row oh
        // The segment ends at the chunk end or at the end of output row oh, whichever comes first.
        const int64_t to = std::min(end - p, w.output - from) + from;
        const int64_t ih = oh * h.stride + kh * h.dilation - h.padBegin;
        const bool isInside = ih >= 0 && ih < h.input;
        // If input row ih is padding, first = last = to, so the leading fill zeroes the whole
        // segment and nothing is copied. Otherwise the valid range is clamped into this segment.
        const int64_t first = isInside ? std::clamp(valid.first, from, to) : to;
        const int64_t last = isInside ? std::clamp(valid.last, first, to) : to;
        // p is the position of column from, so this points at that column inside the chunk's row
        // buffer.
        float* target = row + (p - begin);  // output column from
        std::fill(target, target + (first - from), 0.0f);
        if (last > first) {
            // Input column for output column first is first * stride + widthOffset. For example,
            // stride 2, padBegin 1 and kw 0 give valid [1, 5), so output columns 1..4 read input
            // columns 1, 3, 5, 7.
            const float* source = plane + (ih * w.input + first * w.stride + widthOffset);
            float* copied = target + (first - from);
            if (w.stride == 1) {
                std::copy(source, source + (last - first), copied);
            } else {
                for (int64_t i = 0; i < last - first; ++i) copied[i] = source[i * w.stride];
            }
        }
        std::fill(target + (last - from), target + (to - from), 0.0f);
        p += to - from;
    }
}

// Rows (ci, kh, kw) by columns [begin, end) of flattened output positions. Large blocks are
// filled by the intra-op pool, a band of rows per part, so the copy does not leave the product's
// threads waiting on one core.
void im2col(const ConvGeometry& g, const float* xGroup, int64_t begin, int64_t end, float* col) {
    // Rows are ordered ci, then kh, then kw. This matches the weight's [Cout, Cin/groups, kh, kw]
    // layout, so the GEMM can read each weight row straight through.
    const int64_t rows = g.inChannelsPerGroup() * g.kernelArea();
    const int64_t length = end - begin;
    const auto fillRows = [&](int64_t firstRow, int64_t lastRow) {
        for (int64_t r = firstRow; r < lastRow; ++r) {
            const int64_t ci = r / g.kernelArea();
            const int64_t tap = r % g.kernelArea();
            im2colRow(g, xGroup + ci * g.inputArea(), tap / g.width.kernel, tap % g.width.kernel, begin, end,
                      col + r * length);
        }
    };
    // Splits only when the block holds at least 65536 values, and never into more parts than rows,
    // so no part is empty.
    const int64_t parts = rows * length >= parallelColumnFloats ? std::min<int64_t>(rows, intraOpThreads()) : 1;
    if (parts <= 1) {
        fillRows(0, rows);
        return;
    }
    // Part k fills rows [rows * k / parts, rows * (k + 1) / parts). For example, 10 rows in 4
    // parts gives 0–2, 2–5, 5–7, 7–10. The bands are disjoint, so parts write without overlap.
    parallelFor(parts, [&](int64_t part) { fillRows(rows * part / parts, rows * (part + 1) / parts); });
}

// A 1x1 kernel with stride 1, no padding and unchanged size reads each output position from the
// same input position. The input plane is then already the column matrix, and im2col can be
// skipped.
bool isPointwise(const ConvGeometry& g) {
    return g.height.kernel == 1 && g.width.kernel == 1 && g.height.stride == 1 && g.width.stride == 1 &&
           g.height.padBegin == 0 && g.width.padBegin == 0 && g.height.output == g.height.input &&
           g.width.output == g.width.input;
}

void convolveByGemm(const ConvGeometry& g, const float* x, const float* weight, float* out) {
    const int64_t cinG = g.inChannelsPerGroup(), coutG = g.outChannelsPerGroup();
    const int64_t rows = cinG * g.kernelArea();
    const int64_t area = g.outputArea();
    const bool isDirect = isPointwise(g);
    // The direct path runs one GEMM over the whole plane and asks for an empty scratch buffer.
    // Other paths chunk so that rows * chunk floats fit the buffer.
    const int64_t chunk = isDirect ? std::max<int64_t>(area, 1) : chunkLength(rows, area);
    std::vector<float>& scratch = columnScratch(isDirect ? 0 : static_cast<size_t>(rows * chunk));
    for (int64_t n = 0; n < g.batch; ++n) {
        for (int64_t group = 0; group < g.groups; ++group) {
            const float* xGroup = x + (n * g.inChannels + group * cinG) * g.inputArea();
            // This group's weights are coutG rows of `rows` values each, starting coutG * rows
            // floats per group apart.
            const MatrixOperand w{weight + group * coutG * rows, rows, false};
            float* outGroup = out + (n * g.outChannels + group * coutG) * area;
            for (int64_t begin = 0; begin < area; begin += chunk) {
                const int64_t end = std::min(area, begin + chunk);
                // In the direct case the columns are x itself, offset to position begin with a row
                // stride of the input area. This equals the output area here.
                MatrixOperand columns{xGroup + begin, g.inputArea(), false};
                if (!isDirect) {
                    im2col(g, xGroup, begin, end, scratch.data());
                    columns = MatrixOperand{scratch.data(), end - begin, false};
                }
                // The coefficient 1 on the output adds the product onto the bias written by
                // fillBias. Results for the chunk land at outGroup + begin, with rows one output
                // plane apart.
                gemm(coutG, end - begin, rows, 1.0f, w, columns, 1.0f, outGroup + begin, area);
            }
        }
    }
}

// out[i] += scale * in[i], one fused multiply-add per value, the masked tail included, so each
// value rounds once per tap; without saxpy's call and its AVX2 width (the BLAS takes processors
// it does not know for Haswell). The BLAS's saxpy does not round every value that way, so
// results differ from its path in the last bits: within the kernels' tolerance, not bit for bit.
__attribute__((target("avx512f"))) void multiplyAddAvx512(int64_t count, float scale, const float* in, float* out) {
    // Both loops compute factor * in + out with one rounding per value.
    const __m512 factor = _mm512_set1_ps(scale);
    int64_t i = 0;
    for (; i + 16 <= count; i += 16) {
        _mm512_storeu_ps(out + i, _mm512_fmadd_ps(factor, _mm512_loadu_ps(in + i), _mm512_loadu_ps(out + i)));
    }
    if (i < count) {
        // The tail holds 1 to 15 values. For example, count 37 leaves 5 after two full blocks, so
        // the mask is 0x1F. Masked lanes are neither read nor written, so memory past count is
        // untouched.
        const auto mask = static_cast<__mmask16>((1u << (count - i)) - 1u);
        const __m512 sum = _mm512_fmadd_ps(factor, _mm512_maskz_loadu_ps(mask, in + i), _mm512_maskz_loadu_ps(mask, out + i));
        _mm512_mask_storeu_ps(out + i, mask, sum);
    }
}

bool hasAvx512() {
    // A function-local static is initialized once, even across threads. The CPU query then runs
    // only on the first call.
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx512f") != 0;
    }();
    return has;
}

// out[i] += scale * in[i * stride]. The depthwise taps are the hot loop of every conformer
// convolution module, so rows of 32 or more contiguous values go to wide multiply-adds: the fused
// AVX-512 loop above where the processor has it, else saxpy. Shorter or strided rows take the
// plain loop, which rounds each product and each sum.
void multiplyAdd(int64_t count, float scale, const float* in, int64_t stride, float* out) {
    if (stride != 1 || count < 32) {
        for (int64_t i = 0; i < count; ++i) out[i] += scale * in[i * stride];
        return;
    }
    if (hasAvx512()) {
        multiplyAddAvx512(count, scale, in, out);
        return;
    }
    // cblas_saxpy takes an int count, so longer rows use the plain loop instead of truncating.
    if (count > std::numeric_limits<int>::max()) {
        for (int64_t i = 0; i < count; ++i) out[i] += scale * in[i * stride];
        return;
    }
    // stride is always 1 here, because strided rows returned above.
    cblas_saxpy(static_cast<int>(count), scale, in, static_cast<int>(stride), out, 1);
}

// One input channel per output channel (depthwise, with any channel multiplier): each tap is a
// strided multiply-add along an output row. Output planes are independent, so large convolutions
// split them across the pool; each plane starts from its bias.
void convolveDepthwise(const ConvGeometry& g, const float* x, const float* weight, const float* bias, float* out) {
    // convolveFast sends only groups == inChannels here. Output channel co then reads input
    // channel co / coutG, and its taps are the kernelArea weights at co * kernelArea.
    const WindowAxis& h = g.height;
    const WindowAxis& w = g.width;
    const int64_t coutG = g.outChannelsPerGroup();
    std::vector<ValidRange> columns(static_cast<size_t>(w.kernel));
    // Valid output columns depend only on kw, so they are computed once per tap column and shared
    // by every row and plane.
    for (int64_t kw = 0; kw < w.kernel; ++kw) columns[kw] = forwardRange(w, kw * w.dilation - w.padBegin);
    const auto convolvePlane = [&](int64_t n, int64_t co) {
        const float* plane = x + (n * g.inChannels + co / coutG) * g.inputArea();
        const float* taps = weight + co * g.kernelArea();
        float* outPlane = out + (n * g.outChannels + co) * g.outputArea();
        // Every element of the plane starts at its bias, and the taps only add. This is why the
        // caller can hand over an uninitialized output.
        std::fill(outPlane, outPlane + g.outputArea(), bias == nullptr ? 0.0f : bias[co]);
        for (int64_t oh = 0; oh < h.output; ++oh) {
            float* outRow = outPlane + oh * w.output;
            for (int64_t kh = 0; kh < h.kernel; ++kh) {
                const int64_t ih = oh * h.stride + kh * h.dilation - h.padBegin;
                // Rows of the window that fall in padding contribute nothing and are skipped
                // whole.
                if (ih < 0 || ih >= h.input) continue;
                for (int64_t kw = 0; kw < w.kernel; ++kw) {
                    const float tap = taps[kh * w.kernel + kw];
                    const int64_t offset = kw * w.dilation - w.padBegin;
                    const ValidRange valid = columns[kw];
                    const int64_t length = valid.last - valid.first;
                    if (length <= 0) continue;
                    // Input column for output column valid.first is valid.first * stride + offset
                    // in row ih.
                    const float* in = plane + ih * w.input + valid.first * w.stride + offset;
                    multiplyAdd(length, tap, in, w.stride, outRow + valid.first);
                }
            }
        }
    };
    const int64_t planes = g.batch * g.outChannels;
    // Aims for about 16384 output values per span. For example, an output area of 1000 gives 16
    // planes per span, and an area of 16384 or more gives one plane.
    const int64_t planesPerSpan = std::max<int64_t>(1, parallelColumnFloats / 4 / std::max<int64_t>(g.outputArea(), 1));
    parallelForSpans(planes, planesPerSpan, [&](int64_t from, int64_t to) {
        for (int64_t p = from; p < to; ++p) convolvePlane(p / g.outChannels, p % g.outChannels);
    });
}

// Adds the columns [begin, end) of input positions (rows (co, kh, kw)) into the output planes.
void col2im(const ConvGeometry& g, const float* col, int64_t begin, int64_t end, float* outGroup) {
    // Accumulates with += because several input positions and taps can land on the same output
    // value. For that reason this loop is not split across threads, and fillBias must have run
    // before it.
    const WindowAxis& h = g.height;
    const WindowAxis& w = g.width;
    const int64_t length = end - begin;
    for (int64_t co = 0; co < g.outChannelsPerGroup(); ++co) {
        float* plane = outGroup + co * g.outputArea();
        for (int64_t kh = 0; kh < h.kernel; ++kh) {
            for (int64_t kw = 0; kw < w.kernel; ++kw) {
                // Column rows are ordered co, then kh, then kw. This matches the transposed
                // weight's [Cin, Cout/groups, kh, kw] layout.
                const float* row = col + ((co * h.kernel + kh) * w.kernel + kw) * length;
                const int64_t widthOffset = kw * w.dilation - w.padBegin;
                // Input columns whose scattered output column falls inside the output; it depends
                // only on kw.
                const ValidRange valid = transposedRange(w, widthOffset);
                for (int64_t p = begin; p < end;) {
                    const int64_t ih = p / w.input;
                    // Splits the chunk at input row boundaries, since each input row maps to one
                    // output row oh for this kh.
                    const int64_t segmentEnd = std::min(end, (ih + 1) * w.input);
                    const int64_t oh = ih * h.stride + kh * h.dilation - h.padBegin;
                    if (oh >= 0 && oh < h.output) {
                        const int64_t rowStart = ih * w.input;
                        // Valid columns of row ih, shifted to flattened positions and clamped into
                        // this segment.
                        const int64_t first = std::max(p, rowStart + valid.first);
                        const int64_t last = std::min(segmentEnd, rowStart + valid.last);
                        float* outRow = plane + oh * w.output;
                        for (int64_t q = first; q < last; ++q) {
                            // Input column q - rowStart goes to output column (q - rowStart) *
                            // stride + widthOffset.
                            outRow[(q - rowStart) * w.stride + widthOffset] += row[q - begin];
                        }
                    }
                    p = segmentEnd;
                }
            }
        }
    }
}

}  // namespace

// Direct reference loop. Each output starts from its bias and sums over the group's input channels
// and every tap, skipping padded reads, then writes the value once. The weight is indexed as
// [Cout, Cin/groups, kh, kw].
void convolvePlain(const ConvGeometry& g, const float* x, const float* weight, const float* bias, float* out) {
    const WindowAxis& h = g.height;
    const WindowAxis& w = g.width;
    const int64_t cinG = g.inChannelsPerGroup(), coutG = g.outChannelsPerGroup();
    for (int64_t n = 0; n < g.batch; ++n) {
        for (int64_t co = 0; co < g.outChannels; ++co) {
            const int64_t group = co / coutG;
            for (int64_t oh = 0; oh < h.output; ++oh) {
                for (int64_t ow = 0; ow < w.output; ++ow) {
                    float sum = bias == nullptr ? 0.0f : bias[co];
                    for (int64_t ci = 0; ci < cinG; ++ci) {
                        for (int64_t kh = 0; kh < h.kernel; ++kh) {
                            const int64_t ih = oh * h.stride - h.padBegin + kh * h.dilation;
                            for (int64_t kw = 0; kw < w.kernel; ++kw) {
                                const int64_t iw = ow * w.stride - w.padBegin + kw * w.dilation;
                                if (ih < 0 || ih >= h.input || iw < 0 || iw >= w.input) continue;
                                const int64_t channel = group * cinG + ci;
                                sum += x[((n * g.inChannels + channel) * h.input + ih) * w.input + iw] *
                                       weight[((co * cinG + ci) * h.kernel + kh) * w.kernel + kw];
                            }
                        }
                    }
                    out[((n * g.outChannels + co) * h.output + oh) * w.output + ow] = sum;
                }
            }
        }
    }
}

void convolveFast(const ConvGeometry& g, const float* x, const float* weight, const float* bias, float* out) {
    // One input channel per group with more than one group means depthwise. That path writes its
    // own bias, so fillBias is skipped for it.
    if (g.inChannelsPerGroup() == 1 && g.groups > 1) {
        convolveDepthwise(g, x, weight, bias, out);
        return;
    }
    fillBias(g, bias, out);
    convolveByGemm(g, x, weight, out);
}

// Scatter form: each input value adds value * weight into every output it reaches. The outputs
// start from the bias, and targets outside the output are dropped. The weight is indexed as [Cin,
// Cout/groups, kh, kw].
void convolveTransposedPlain(const ConvGeometry& g, const float* x, const float* weight, const float* bias,
                             float* out) {
    const WindowAxis& h = g.height;
    const WindowAxis& w = g.width;
    const int64_t cinG = g.inChannelsPerGroup(), coutG = g.outChannelsPerGroup();
    fillBias(g, bias, out);
    for (int64_t n = 0; n < g.batch; ++n) {
        for (int64_t ci = 0; ci < g.inChannels; ++ci) {
            const int64_t group = ci / cinG;
            for (int64_t ih = 0; ih < h.input; ++ih) {
                for (int64_t iw = 0; iw < w.input; ++iw) {
                    const float value = x[((n * g.inChannels + ci) * h.input + ih) * w.input + iw];
                    for (int64_t co = 0; co < coutG; ++co) {
                        for (int64_t kh = 0; kh < h.kernel; ++kh) {
                            const int64_t oh = ih * h.stride + kh * h.dilation - h.padBegin;
                            for (int64_t kw = 0; kw < w.kernel; ++kw) {
                                const int64_t ow = iw * w.stride + kw * w.dilation - w.padBegin;
                                if (oh < 0 || oh >= h.output || ow < 0 || ow >= w.output) continue;
                                const int64_t channel = group * coutG + co;
                                out[((n * g.outChannels + channel) * h.output + oh) * w.output + ow] +=
                                    value * weight[((ci * coutG + co) * h.kernel + kh) * w.kernel + kw];
                            }
                        }
                    }
                }
            }
        }
    }
}

// Per group and input chunk, the GEMM forms the transposed weight block (rows by cinG) times the
// chunk's inputs (cinG by chunk) into scratch. col2im then adds those columns into the output. The
// coefficient 0 overwrites scratch each chunk, while the output keeps accumulating onto fillBias's
// values.
void convolveTransposedFast(const ConvGeometry& g, const float* x, const float* weight, const float* bias,
                            float* out) {
    fillBias(g, bias, out);
    const int64_t cinG = g.inChannelsPerGroup(), coutG = g.outChannelsPerGroup();
    const int64_t rows = coutG * g.kernelArea();
    const int64_t area = g.inputArea();
    // Chunks run over input positions here, because the columns are indexed by input position.
    const int64_t chunk = chunkLength(rows, area);
    std::vector<float>& scratch = columnScratch(static_cast<size_t>(rows * chunk));
    for (int64_t n = 0; n < g.batch; ++n) {
        for (int64_t group = 0; group < g.groups; ++group) {
            const float* xGroup = x + (n * g.inChannels + group * cinG) * area;
            // The group's weights form a cinG by rows block, read as its transpose.
            const MatrixOperand w{weight + group * cinG * rows, rows, true};
            float* outGroup = out + (n * g.outChannels + group * coutG) * g.outputArea();
            for (int64_t begin = 0; begin < area; begin += chunk) {
                const int64_t end = std::min(area, begin + chunk);
                gemm(rows, end - begin, cinG, 1.0f, w, MatrixOperand{xGroup + begin, area, false}, 0.0f,
                     scratch.data(), end - begin);
                col2im(g, scratch.data(), begin, end, outGroup);
            }
        }
    }
}

}  // namespace kernels

namespace {

using kernels::ConvGeometry;
using kernels::WindowAxis;

// Checks x and weight and fills the channel counts and the per-axis input and kernel sizes.
// conv's weight is [Cout, Cin/groups, ...], conv_transpose's [Cin, Cout/groups, ...].
ConvGeometry readGeometry(const OpContext& ctx, const Tensor& x, const Tensor& weight, bool isTransposed) {
    // Rank 3 is 1-D [N, C, W] and rank 4 is 2-D [N, C, H, W].
    if (x.rank() < 3) ctx.fail("x must be [N, C, W] or [N, C, H, W] (got shape " + kernels::shapeText(x.shape()) + ")");
    if (x.rank() > 4) {
        kernels::refuse(ctx, "only 1-D and 2-D convolutions are supported (x has shape " +
                                 kernels::shapeText(x.shape()) + ")");
    }
    if (weight.rank() != x.rank()) {
        ctx.fail("weight " + kernels::shapeText(weight.shape()) + " must have the rank of x " +
                 kernels::shapeText(x.shape()));
    }
    const int64_t groups = ctx.intParam("groups", 1);
    if (groups < 1) ctx.fail("groups must be positive (got " + std::to_string(groups) + ")");
    const Shape& ws = weight.shape();
    // Only batch, input channels and groups are set here; the axes and output channels are filled
    // below.
    ConvGeometry g{.batch = x.shape()[0], .inChannels = x.shape()[1], .groups = groups};
    if (g.inChannels % groups != 0) {
        ctx.fail("input channels (" + std::to_string(g.inChannels) + ") are not divisible by groups (" +
                 std::to_string(groups) + ")");
    }
    if (isTransposed) {
        if (ws[0] != g.inChannels) {
            ctx.fail("weight " + kernels::shapeText(ws) + " must be [Cin, Cout/groups, ...] with Cin = " +
                     std::to_string(g.inChannels));
        }
        // Output channels are a multiple of groups by construction, so no divisibility check is
        // needed here.
        g.outChannels = ws[1] * groups;
    } else {
        // For example, x with 64 channels and groups 4 needs ws[1] = 16.
        if (ws[1] * groups != g.inChannels) {
            ctx.fail("weight " + kernels::shapeText(ws) + " expects " + std::to_string(ws[1]) +
                     " input channels per group (x has " + std::to_string(g.inChannels) + " channels, groups = " +
                     std::to_string(groups) + ")");
        }
        g.outChannels = ws[0];
        if (g.outChannels % groups != 0) {
            ctx.fail("output channels (" + std::to_string(g.outChannels) + ") are not divisible by groups (" +
                     std::to_string(groups) + ")");
        }
    }
    const bool isOneD = x.rank() == 3;
    // Width is always the last axis of both x and weight. Height is set only for 2-D.
    g.width = WindowAxis{.input = x.shape().back(), .kernel = ws.back()};
    if (!isOneD) g.height = WindowAxis{.input = x.shape()[2], .kernel = ws[2]};
    if (g.width.kernel < 1 || g.height.kernel < 1) ctx.fail("weight " + kernels::shapeText(ws) + " has an empty kernel");
    return g;
}

// Axes are listed height first, then width. storeAxes reads them back in the same order.
std::vector<WindowAxis> spatialAxes(const ConvGeometry& g, bool isOneD) {
    return isOneD ? std::vector<WindowAxis>{g.width} : std::vector<WindowAxis>{g.height, g.width};
}

void storeAxes(ConvGeometry& g, const std::vector<WindowAxis>& axes) {
    // The last axis is always width; a second axis, if present, is height.
    g.width = axes.back();
    if (axes.size() == 2) g.height = axes.front();
}

Shape outputShape(const ConvGeometry& g, bool isOneD) {
    if (isOneD) return {g.batch, g.outChannels, g.width.output};
    return {g.batch, g.outChannels, g.height.output, g.width.output};
}

// A bias, when present, must hold exactly one value per output channel. Without one, the kernels
// start from zero.
const float* readBias(const OpContext& ctx, const ConvGeometry& g) {
    const Tensor* bias = kernels::optionalFloatInput(ctx, "bias");
    if (bias == nullptr) return nullptr;
    kernels::requireCount(ctx, "bias", *bias, g.outChannels);
    return bias->f32();
}

// Order matters: strides and dilations must be on the axes before padding is resolved from them,
// and the axes must be stored back before the bias check and the output shape use g.
void conv(OpContext& ctx) {
    const Tensor& x = kernels::floatInput(ctx, "x");
    const Tensor& weight = kernels::floatInput(ctx, "weight");
    ConvGeometry g = readGeometry(ctx, x, weight, false);
    const bool isOneD = x.rank() == 3;
    std::vector<WindowAxis> axes = spatialAxes(g, isOneD);
    kernels::readStridesAndDilations(ctx, axes, true);
    kernels::resolveWindowPadding(ctx, axes, false);
    storeAxes(g, axes);
    const float* bias = readBias(ctx, g);
    Tensor out = Tensor::uninitialized(Storage::Float32, outputShape(g, isOneD));  // every element is written
    kernels::convolveFast(g, x.f32(), weight.f32(), bias, out.f32());
    ctx.setOutput(0, std::move(out));
}

// conv_transpose sizes: the full scatter is (D - 1) * s + span; valid keeps it, custom crops
// pad[2i] at the start and pad[2i + 1] at the end, same keeps D * s and crops span - s split
// as conv's same padding (extra at the end). An output_shape sets the size outright; positions
// past the full scatter then hold only the bias.
void resolveTransposedAxes(const OpContext& ctx, std::vector<WindowAxis>& axes) {
    const std::string padType = ctx.stringParam("pad_type", "valid");
    // Valid uses these zero pads, so it takes the same branch as custom below.
    std::vector<int64_t> pad(2 * axes.size(), 0);
    if (padType == "custom") {
        pad = kernels::readCustomPad(ctx, axes.size());
    } else if (padType != "valid" && padType != "same" && padType != "same_lower") {
        ctx.fail("pad_type \"" + padType + "\" is not one of valid, same, same_lower, custom");
    }
    for (size_t i = 0; i < axes.size(); ++i) {
        WindowAxis& axis = axes[i];
        const int64_t full = (axis.input - 1) * axis.stride + axis.span();
        if (padType == "same" || padType == "same_lower") {
            // Clamped at 0, so a span shorter than the stride crops nothing.
            const int64_t total = std::max<int64_t>(0, full - axis.input * axis.stride);
            axis.padBegin = padType == "same" ? total / 2 : total - total / 2;
            axis.output = axis.input * axis.stride;
        } else {
            axis.padBegin = pad[2 * i];
            axis.output = full - pad[2 * i] - pad[2 * i + 1];
        }
    }
    if (ctx.has("output_shape")) {
        std::vector<int64_t> requested = ctx.intsParam("output_shape");
        // A full shape is accepted by dropping its first two entries (N and C) unchecked.
        if (requested.size() == axes.size() + 2) requested.erase(requested.begin(), requested.begin() + 2);
        if (requested.size() != axes.size()) {
            ctx.fail("output_shape " + kernels::shapeText(ctx.intsParam("output_shape")) + " must list " +
                     std::to_string(axes.size()) + " spatial sizes or the full output shape");
        }
        // Only the sizes change; padBegin keeps the value from the pad type.
        for (size_t i = 0; i < axes.size(); ++i) axes[i].output = requested[i];
    }
    for (size_t i = 0; i < axes.size(); ++i) {
        // Checked after output_shape, so a requested size below 1 fails as well.
        if (axes[i].output < 1) {
            ctx.fail("the output size on spatial axis " + std::to_string(i) + " would be " +
                     std::to_string(axes[i].output));
        }
    }
}

// Same flow as conv, with padding resolved by the transposed sizing rules and the transposed
// weight layout.
void convTranspose(OpContext& ctx) {
    const Tensor& x = kernels::floatInput(ctx, "x");
    const Tensor& weight = kernels::floatInput(ctx, "weight");
    ConvGeometry g = readGeometry(ctx, x, weight, true);
    const bool isOneD = x.rank() == 3;
    std::vector<WindowAxis> axes = spatialAxes(g, isOneD);
    kernels::readStridesAndDilations(ctx, axes, true);
    resolveTransposedAxes(ctx, axes);
    storeAxes(g, axes);
    const float* bias = readBias(ctx, g);
    Tensor out = Tensor::uninitialized(Storage::Float32, outputShape(g, isOneD));  // every element is written
    kernels::convolveTransposedFast(g, x.f32(), weight.f32(), bias, out.f32());
    ctx.setOutput(0, std::move(out));
}

}  // namespace

// Binds the operator names to their kernels in the table.
void registerConvolutionKernels(KernelTable& table) {
    registerKernel(table, "conv", conv);
    registerKernel(table, "conv_transpose", convTranspose);
}

}  // namespace sonalith::ml
