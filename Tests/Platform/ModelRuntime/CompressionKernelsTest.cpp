/*
 * Tests the weight-decompression and quantisation kernels. Tables of small inputs with
 * hand-computed outputs cover affine and runtime dequantisation, quantisation, casts, packed and
 * grouped palettes, sparse masks and blockwise scaling. Random tests require dequantize and
 * constexpr_blockwise_shift_scale to match the plain per-element formula bit for bit, with data
 * stored as int8 or uint8 bytes (sometimes offset inside their buffer) or as int32 values, and
 * with sizes large enough to be split across the pool. A bit-by-bit reader checks packed palette
 * indices of every width. A last table checks the exact error message for each kind of malformed
 * input. The helpers below build the named parameter lists and byte-backed tensors these tests
 * share.
 */
#include "Platform/ModelRuntime/KernelTestSupport.hpp"

#include <bit>
#include <memory>

namespace sonalith::ml::kerneltest {
namespace {

// Kept in a namespace-scope constant so the call runs during static initialisation; the value
// itself is never read.
[[maybe_unused]] const bool tested =
    markTested({"constexpr_affine_dequantize", "constexpr_cast", "constexpr_lut_to_dense", "constexpr_sparse_to_dense",
                "constexpr_blockwise_shift_scale", "quantize", "dequantize"});

// Builds a rank-1 int tensor of dimension sizes, as the shape parameter takes them.
Tensor shapeList(std::vector<int32_t> dims) {
    const int64_t rank = static_cast<int64_t>(dims.size());
    return ints({rank}, std::move(dims));
}

// axis selects the dimension that per-channel zero points and scales run along.
std::vector<Param> affine(Tensor data, Tensor zeroPoint, Tensor scale, int32_t axis) {
    return {param("quantized_data", std::move(data)), param("zero_point", std::move(zeroPoint)),
            param("scale", std::move(scale)), param("axis", scalarInt(axis))};
}

// This palette form takes indices as packed bytes, so it also needs the output shape passed
// explicitly.
std::vector<Param> legacyLut(Tensor indexBytes, Tensor lut, std::vector<int32_t> shape) {
    return {param("indices", std::move(indexBytes)), param("lut", std::move(lut)), param("shape", shapeList(std::move(shape)))};
}

// This palette form takes one index per element; the lut's leading dimensions set how many groups
// of elements share each palette.
std::vector<Param> groupedLut(Tensor indices, Tensor lut) {
    return {param("indices", std::move(indices)), param("lut", std::move(lut))};
}

// vector_axis names the output axis that each palette entry's vector is laid along.
std::vector<Param> vectorLut(Tensor indices, Tensor lut, int32_t axis) {
    return {param("indices", std::move(indices)), param("lut", std::move(lut)), param("vector_axis", scalarInt(axis))};
}

// Row 0 holds the extremes 0 and 255 of uint8; row 1 holds small values for the per-row and
// per-column zero points to shift.
const Tensor quantized = ints({2, 2}, {0, 255, 10, 20});
const Tensor halfAndTwo = floats({2}, {0.5f, 2});
const Tensor zeroAndTen = ints({2}, {0, 10});

// uint8 bytes as a weight file gives them: kept as stored.
Tensor weightBytes(Shape shape, std::vector<uint8_t> values) {
    auto bytes = std::make_shared<std::vector<uint8_t>>(std::move(values));
    // The shared_ptr is handed to the view as its owner, so the bytes outlive this function.
    // `false` makes the view read them as unsigned.
    return Tensor::byteStoredView(std::move(shape), bytes->data(), false, bytes);
}

// Palette entries 0..15 times 0.5.
Tensor halfSteps(int64_t count) {
    // Entry i is 0.5·i, so an index can be read back from its output by doubling it.
    std::vector<float> values(static_cast<size_t>(count));
    for (int64_t i = 0; i < count; ++i) values[static_cast<size_t>(i)] = 0.5f * static_cast<float>(i);
    return floats({count}, values);
}

class CompressionKernelsTest : public ::testing::TestWithParam<KernelCase> {};

TEST_P(CompressionKernelsTest, matchesHandComputedValues) { expectCase(GetParam()); }

// With axis 0, row 1 gives (10−10)·2 = 0 and (20−10)·2 = 20. With axis 1, column 1 gives
// (255−10)·2 = 490. Runtime dequantize gives (0−1)·0.5 = −0.5. Quantize sends 0.5 to 0, 1.5 to 2
// and 2.5 to 2 (round half to even), and clamps −300 to −128 for int8. With zero point 10 and
// uint8 the same inputs give 10, 12, 0 and 12. The half bit patterns 0x3C00, 0xC000 and 0x7BFF are
// 1, −2 and 65504.
INSTANTIATE_TEST_SUITE_P(
    Dequantize, CompressionKernelsTest,
    ::testing::Values(
        KernelCase{"affinePerRow", "constexpr_affine_dequantize", affine(quantized, zeroAndTen, halfAndTwo, 0),
                   {floats({2, 2}, {0, 127.5f, 0, 20})}, 16},
        KernelCase{"affinePerColumn", "constexpr_affine_dequantize", affine(quantized, zeroAndTen, halfAndTwo, 1),
                   {floats({2, 2}, {0, 490, 5, 20})}, 16},
        KernelCase{"affineScalarSigned", "constexpr_affine_dequantize",
                   affine(ints({2}, {-128, 127}), scalarInt(0), scalar(0.1f), 0), {floats({2}, {-12.8f, 12.7f})}, 16,
                   1e-6f},
        KernelCase{"dequantizeRuntime", "dequantize",
                   {param("input", ints({3}, {0, 5, -3})), param("scale", scalar(0.5f)), param("zero_point", scalarInt(1))},
                   {floats({3}, {-0.5f, 2, -2})}},
        KernelCase{"quantizeInt8RoundsHalfToEven", "quantize",
                   {param("input", floats({4}, {0.5f, 1.5f, -300, 2.5f})), param("scale", scalar(1)),
                    param("output_dtype", text("int8"))},
                   {ints({4}, {0, 2, -128, 2})}},
        KernelCase{"quantizeUint8WithZeroPoint", "quantize",
                   {param("input", floats({4}, {0.5f, 1.5f, -300, 2.5f})), param("scale", scalar(1)),
                    param("zero_point", scalarInt(10)), param("output_dtype", text("uint8"))},
                   {ints({4}, {10, 12, 0, 12})}},
        KernelCase{"castWidensStoredHalves", "constexpr_cast",
                   {param("source_val", Tensor::halfStored({3}, {0x3C00, 0xC000, 0x7BFF})), param("output_dtype", text("fp32"))},
                   {floats({3}, {1, -2, 65504})}, 16},
        KernelCase{"castWidens", "constexpr_cast",
                   {param("source_val", floats({2}, {1.5f, -2})), param("output_dtype", text("fp32"))},
                   {floats({2}, {1.5f, -2})}, 16}),
    caseName<KernelCase>);

// Packed iOS16 indices, LSB-first: 4-bit [1, 2, 15, 0, 7] is bytes 0x21, 0x0F, 0x07; 2-bit
// [3, 0, 1, 2, 1] is 0b10010011, 0b01; 6-bit [63, 1, 42, 5] straddles bytes as 0x7F, 0xA0, 0x16.
INSTANTIATE_TEST_SUITE_P(
    Palettes, CompressionKernelsTest,
    ::testing::Values(
        KernelCase{"packedFourBit", "constexpr_lut_to_dense", legacyLut(ints({3}, {0x21, 0x0F, 0x07}), halfSteps(16), {5}),
                   {floats({5}, {0.5f, 1, 7.5f, 0, 3.5f})}, 16},
        KernelCase{"packedTwoBit", "constexpr_lut_to_dense",
                   legacyLut(ints({2}, {0b10010011, 0b01}), floats({4}, {10, 20, 30, 40}), {5}),
                   {floats({5}, {40, 10, 20, 30, 20})}, 16},
        KernelCase{"packedSixBitStraddlesBytes", "constexpr_lut_to_dense",
                   legacyLut(ints({3}, {0x7F, 0xA0, 0x16}), halfSteps(64), {2, 2}),
                   {floats({2, 2}, {31.5f, 0.5f, 21, 2.5f})}, 16},
        KernelCase{"packedFourBitWeightBytes", "constexpr_lut_to_dense",
                   legacyLut(weightBytes({3}, {0x21, 0x0F, 0x07}), halfSteps(16), {5}),
                   {floats({5}, {0.5f, 1, 7.5f, 0, 3.5f})}, 16},
        KernelCase{"integerPalette", "constexpr_lut_to_dense",
                   legacyLut(ints({1}, {0b10}), ints({2}, {-5, 9}), {2}), {ints({2}, {-5, 9})}, 16},
        KernelCase{"threeBitIndicesUnpackedByLoader", "constexpr_lut_to_dense",
                   groupedLut(ints({2, 2}, {7, 0, 3, 5}), floats({1, 1, 8, 1}, {0, 10, 20, 30, 40, 50, 60, 70})),
                   {floats({2, 2}, {70, 0, 30, 50})}, 18},
        KernelCase{"uint8IndicesAsStored", "constexpr_lut_to_dense",
                   groupedLut(weightBytes({2, 2}, {7, 0, 3, 5}), floats({1, 1, 8, 1}, {0, 10, 20, 30, 40, 50, 60, 70})),
                   {floats({2, 2}, {70, 0, 30, 50})}, 18},
        KernelCase{"perGroupPalettes", "constexpr_lut_to_dense",
                   groupedLut(ints({4, 1}, {0, 1, 1, 0}), floats({2, 1, 2, 1}, {1, 2, 10, 20})),
                   {floats({4, 1}, {1, 2, 20, 10})}, 18},
        KernelCase{"vectorPaletteAlongRows", "constexpr_lut_to_dense",
                   vectorLut(ints({1, 2}, {0, 1}), floats({1, 1, 2, 2}, {1, 2, 3, 4}), 0),
                   {floats({2, 2}, {1, 3, 2, 4})}, 18},
        KernelCase{"vectorPaletteAlongColumns", "constexpr_lut_to_dense",
                   vectorLut(ints({2, 1}, {0, 1}), floats({1, 1, 2, 2}, {1, 2, 3, 4}), -1),
                   {floats({2, 2}, {1, 2, 3, 4})}, 18}),
    caseName<KernelCase>);

// Mask bits are read LSB-first, so 0b1010 sets positions 1 and 3, and 0b10 in the second byte sets
// position 9. Each nonzero value fills the next set position in order. For the blockwise per-row
// case, row 1 gives (1−1)·2 = 0 and (−1−1)·2 = −4. A [1, 2] scale splits 4 columns into blocks of
// 2, so 3 and 4 are scaled by 10. Float data gives (1.5−0.5)·2 = 2.
INSTANTIATE_TEST_SUITE_P(
    SparseAndBlockwise, CompressionKernelsTest,
    ::testing::Values(
        KernelCase{"sparsePackedMask", "constexpr_sparse_to_dense",
                   {param("nonzero_data", floats({3}, {5, 6, 7})), param("mask", ints({2}, {0b1010, 0b10})),
                    param("shape", shapeList({10}))},
                   {floats({10}, {0, 5, 0, 6, 0, 0, 0, 0, 0, 7})}, 16},
        KernelCase{"sparsePackedMaskWeightBytes", "constexpr_sparse_to_dense",
                   {param("nonzero_data", floats({3}, {5, 6, 7})), param("mask", weightBytes({2}, {0b1010, 0b10})),
                    param("shape", shapeList({10}))},
                   {floats({10}, {0, 5, 0, 6, 0, 0, 0, 0, 0, 7})}, 16},
        KernelCase{"sparseElementMask", "constexpr_sparse_to_dense",
                   {param("nonzero_data", floats({2}, {3, 4})), param("mask", ints({2, 2}, {1, 0, 0, 1}))},
                   {floats({2, 2}, {3, 0, 0, 4})}, 18},
        KernelCase{"blockwisePerRowInt4", "constexpr_blockwise_shift_scale",
                   {param("data", ints({2, 2}, {-8, 7, 1, -1})), param("scale", floats({2, 1}, {0.5f, 2})),
                    param("offset", ints({2, 1}, {0, 1}))},
                   {floats({2, 2}, {-4, 3.5f, 0, -4})}, 18},
        KernelCase{"blockwiseAlongColumnsWithoutOffset", "constexpr_blockwise_shift_scale",
                   {param("data", ints({1, 4}, {1, 2, 3, 4})), param("scale", floats({1, 2}, {1, 10}))},
                   {floats({1, 4}, {1, 2, 30, 40})}, 18},
        KernelCase{"blockwiseFloatData", "constexpr_blockwise_shift_scale",
                   {param("data", floats({2}, {1.5f, 2.5f})), param("scale", floats({1}, {2})),
                    param("offset", floats({1}, {0.5f}))},
                   {floats({2}, {2, 4})}, 18}),
    caseName<KernelCase>);

// Dequantisation reads int8 and uint8 weights as stored bytes, a run of one channel at a time,
// split across the pool when large. Its values must keep the bits of the plain per-element
// formula: scale[c] * (q - zero[c]), with c the element's position along the axis.
enum class Stored { int8Bytes, uint8Bytes, int32Values };
// Chooses whether the scale, the zero point, both or neither vary along the axis; the rest are a
// single scalar.
enum class PerChannel { none, scale, zero, both };

// The axis may be negative and counts from the end. When hasZeroPoint is false, the zero_point
// parameter is left out and the formula uses 0.
struct FastDequantizeCase {
    const char* name;
    Shape shape;
    int32_t axis;
    Stored stored;
    PerChannel perChannel;
    bool hasZeroPoint = true;
    size_t leadingBytes = 0;  // the data starts this far into its buffer, as a blob within a weight file
};

// Lets gtest print a failing case by its name.
std::ostream& operator<<(std::ostream& out, const FastDequantizeCase& c) { return out << c.name; }

// int32Values become a plain int tensor. The byte forms copy each value into a uint8 after
// leadingBytes of 0x55 filler, so the view starts that far into its buffer. The copy wraps modulo
// 256, so a −1 is stored as 0xFF and read back as −1 when the view is signed.
Tensor storedIntegers(Stored stored, Shape shape, const std::vector<int32_t>& values, size_t leadingBytes = 0) {
    if (stored == Stored::int32Values) return ints(std::move(shape), values);
    auto bytes = std::make_shared<std::vector<uint8_t>>(leadingBytes, uint8_t{0x55});
    bytes->insert(bytes->end(), values.begin(), values.end());
    return Tensor::byteStoredView(std::move(shape), bytes->data() + leadingBytes, stored == Stored::int8Bytes, bytes);
}

std::vector<int32_t> randomIntegers(Stored stored, int64_t count, std::mt19937& random) {
    // uint8 storage draws from 0..255; int8 bytes and int32 values both draw from −128..127, so
    // any value fits its storage.
    std::uniform_int_distribution<int32_t> pick(stored == Stored::uint8Bytes ? 0 : -128, stored == Stored::uint8Bytes ? 255 : 127);
    std::vector<int32_t> values(static_cast<size_t>(count));
    for (int32_t& value : values) value = pick(random);
    return values;
}

class FastDequantizeTest : public ::testing::TestWithParam<FastDequantizeCase> {};

TEST_P(FastDequantizeTest, keepsThePlainFormulasBits) {
    const FastDequantizeCase& c = GetParam();
    // A fixed seed makes every run see the same data.
    std::mt19937 random(11);
    const int64_t count = elementCount(c.shape);
    const auto rank = static_cast<int64_t>(c.shape.size());
    // For example, axis −2 of a rank-3 shape becomes 1.
    const int64_t axis = c.axis < 0 ? c.axis + rank : c.axis;
    // A scalar has no axis, so it is treated as one channel of one element.
    const int64_t channels = rank == 0 ? 1 : c.shape[static_cast<size_t>(axis)];
    // inner is the product of the dimensions after the axis. For shape {3, 5, 7} and axis 1 it is
    // 7, so element i lies in channel (i / 7) % 5.
    const int64_t inner = rank == 0 ? 1 : dimProduct(c.shape, static_cast<size_t>(axis) + 1, c.shape.size());
    const bool scalePerChannel = c.perChannel == PerChannel::scale || c.perChannel == PerChannel::both;
    const bool zeroPerChannel = c.perChannel == PerChannel::zero || c.perChannel == PerChannel::both;
    const std::vector<int32_t> q = randomIntegers(c.stored, count, random);
    // Zero points are stored in the same form and range as the data.
    const std::vector<int32_t> zeros = randomIntegers(c.stored, zeroPerChannel ? channels : 1, random);
    std::vector<float> scales(static_cast<size_t>(scalePerChannel ? channels : 1));
    // Scales are kept within [0.001, 1), away from zero.
    for (float& scale : scales) scale = std::uniform_real_distribution<float>(1e-3f, 1.0f)(random);

    std::vector<Param> params{param("input", storedIntegers(c.stored, c.shape, q, c.leadingBytes)),
                              param("axis", scalarInt(c.axis)),
                              param("scale", scalePerChannel ? floats({channels}, scales) : scalar(scales[0]))};
    if (c.hasZeroPoint) {
        // A per-tensor zero point is passed as a rank-0 tensor of the same storage.
        params.push_back(param("zero_point", zeroPerChannel ? storedIntegers(c.stored, {channels}, zeros)
                                                            : storedIntegers(c.stored, {}, zeros)));
    }
    const Tensor out = runOne("dequantize", params, DType::Float32);
    ASSERT_EQ(out.shape(), c.shape);
    for (int64_t i = 0; i < count; ++i) {
        const auto channel = static_cast<size_t>((i / inner) % channels);
        const float scale = scales[scalePerChannel ? channel : 0];
        const float zero = c.hasZeroPoint ? static_cast<float>(zeros[zeroPerChannel ? channel : 0]) : 0.0f;
        // The expected value is computed in float, in the same order as the formula: subtract
        // first, then multiply.
        const float expected = scale * (static_cast<float>(q[static_cast<size_t>(i)]) - zero);
        // Bit patterns are compared, so even a one-ulp difference or a different sign of zero
        // fails.
        ASSERT_EQ(std::bit_cast<uint32_t>(out.f32()[i]), std::bit_cast<uint32_t>(expected)) << "element " << i;
    }
}

// 20,000 and more elements split across the pool, mid-run and mid-row.
INSTANTIATE_TEST_SUITE_P(
    Table, FastDequantizeTest,
    ::testing::Values(
        FastDequantizeCase{"perTensorOddSize", {3, 5, 7}, 0, Stored::int8Bytes, PerChannel::none},
        FastDequantizeCase{"firstAxis", {3, 5, 7}, 0, Stored::int8Bytes, PerChannel::both},
        FastDequantizeCase{"middleAxis", {3, 5, 7}, 1, Stored::uint8Bytes, PerChannel::both},
        FastDequantizeCase{"lastAxis", {3, 5, 7}, 2, Stored::int8Bytes, PerChannel::both},
        FastDequantizeCase{"negativeAxis", {3, 5, 7}, -2, Stored::int32Values, PerChannel::both},
        FastDequantizeCase{"scaleOnlyPerChannel", {4, 9}, 0, Stored::uint8Bytes, PerChannel::scale},
        FastDequantizeCase{"zeroOnlyPerChannel", {4, 9}, 1, Stored::int8Bytes, PerChannel::zero},
        FastDequantizeCase{"noZeroPoint", {4, 9}, 1, Stored::int8Bytes, PerChannel::scale, false},
        FastDequantizeCase{"scalarData", {}, 0, Stored::uint8Bytes, PerChannel::none},
        FastDequantizeCase{"emptyData", {0, 4}, 1, Stored::int8Bytes, PerChannel::both},
        FastDequantizeCase{"largeOutputChannels", {129, 1031}, 0, Stored::int8Bytes, PerChannel::scale},
        FastDequantizeCase{"largeOutputChannelsUint8", {129, 1031}, 0, Stored::uint8Bytes, PerChannel::both},
        FastDequantizeCase{"largeLastAxis", {300, 257}, 1, Stored::int8Bytes, PerChannel::both},
        FastDequantizeCase{"largePerTensorInt32", {70001}, 0, Stored::int32Values, PerChannel::none, false},
        FastDequantizeCase{"largeMiddleAxis", {3, 7, 4099}, 1, Stored::uint8Bytes, PerChannel::zero},
        FastDequantizeCase{"unalignedBytes", {5, 33}, 0, Stored::int8Bytes, PerChannel::both, true, 3},
        FastDequantizeCase{"largeUnalignedLastAxis", {97, 1031}, 1, Stored::uint8Bytes, PerChannel::scale, true, 1}),
    caseName<FastDequantizeCase>);

// Blockwise dequantisation runs along rows a block at a time; it must keep the bits of
// scale[block] * (data - offset[block]), each element's block found from its index on every axis.
struct FastBlockwiseCase {
    // Per-element data shape; it may be empty for a scalar.
    const char* name;
    Shape shape;
    // Must have the same rank as shape, and divide each of its dimensions; shape[d] /
    // scaleShape[d] is the block length along d.
    Shape scaleShape;
    Stored stored;
    // When false, no offset parameter is passed and the shift is 0.
    bool hasOffset = true;
};

// Lets gtest print a failing case by its name.
std::ostream& operator<<(std::ostream& out, const FastBlockwiseCase& c) { return out << c.name; }

class FastBlockwiseTest : public ::testing::TestWithParam<FastBlockwiseCase> {};

TEST_P(FastBlockwiseTest, keepsThePlainFormulasBits) {
    const FastBlockwiseCase& c = GetParam();
    std::mt19937 random(5);
    // One scale, and one offset, per block.
    const int64_t count = elementCount(c.shape), blocks = elementCount(c.scaleShape);
    const std::vector<int32_t> q = randomIntegers(c.stored, count, random);
    const std::vector<int32_t> offsets = randomIntegers(c.stored, blocks, random);
    std::vector<float> scales(static_cast<size_t>(blocks));
    for (float& scale : scales) scale = std::uniform_real_distribution<float>(1e-3f, 1.0f)(random);
    std::vector<Param> params{param("data", storedIntegers(c.stored, c.shape, q)), param("scale", floats(c.scaleShape, scales))};
    // Offsets use the same storage as the data and take the scale's shape.
    if (c.hasOffset) params.push_back(param("offset", storedIntegers(c.stored, c.scaleShape, offsets)));
    const Tensor out = runOne("constexpr_blockwise_shift_scale", params, DType::Float32, 18);
    ASSERT_EQ(out.shape(), c.shape);
    for (int64_t i = 0; i < count; ++i) {
        // Walks the dimensions from last to first, turning each coordinate into a block coordinate
        // and combining those row-major over scaleShape. For shape {4, 12} and scale {2, 3} at i =
        // 29: column 5 is in block column 1; row 2 is in block row 1; so the block is 1·3 + 1 = 4.
        // For a scalar the loop never runs and the block is 0.
        int64_t block = 0, stride = 1, rest = i;
        for (size_t d = c.shape.size(); d-- > 0;) {
            block += rest % c.shape[d] / (c.shape[d] / c.scaleShape[d]) * stride;
            stride *= c.scaleShape[d];
            rest /= c.shape[d];
        }
        const auto b = static_cast<size_t>(block);
        const float shift = c.hasOffset ? static_cast<float>(offsets[b]) : 0.0f;
        const float expected = scales[b] * (static_cast<float>(q[static_cast<size_t>(i)]) - shift);
        // Bits are compared, so the kernel must round exactly as this float expression does.
        ASSERT_EQ(std::bit_cast<uint32_t>(out.f32()[i]), std::bit_cast<uint32_t>(expected)) << "element " << i;
    }
}

// Cases range from a scalar in one block, through per-tensor, per-row and 2×4 input blocks, to one
// block per element. Larger shapes have 257 or 131 rows of 1024, and the last has 70001 rows of
// one element all sharing a single block.
INSTANTIATE_TEST_SUITE_P(
    Table, FastBlockwiseTest,
    ::testing::Values(FastBlockwiseCase{"scalar", {}, {}, Stored::int8Bytes},
                      FastBlockwiseCase{"perTensor", {5, 7}, {1, 1}, Stored::uint8Bytes},
                      FastBlockwiseCase{"perOutputChannel", {6, 9}, {6, 1}, Stored::int8Bytes},
                      FastBlockwiseCase{"perInputBlock", {4, 12}, {2, 3}, Stored::int32Values},
                      FastBlockwiseCase{"everyElement", {3, 3}, {3, 3}, Stored::int8Bytes, false},
                      FastBlockwiseCase{"rankThree", {4, 6, 8}, {2, 3, 2}, Stored::uint8Bytes},
                      FastBlockwiseCase{"largePerOutputChannel", {257, 1024}, {257, 1}, Stored::int8Bytes},
                      FastBlockwiseCase{"largeBlocksOf32", {131, 1024}, {131, 32}, Stored::uint8Bytes, false},
                      FastBlockwiseCase{"largeRowsOfOne", {70001, 1}, {1, 1}, Stored::int32Values}),
    caseName<FastBlockwiseCase>);

// Packed palette indices of every width, read where the weight bytes lie, against reading them
// bit by bit; enough of them that the expansion splits across the pool.
TEST(FastPaletteTest, packedIndicesMatchBitByBitReading) {
    // An odd count makes the packed data end partway through a byte for most widths.
    constexpr int64_t count = 70001;
    std::mt19937 random(3);
    for (const int bits : {1, 2, 4, 6, 8}) {
        // Bytes are rounded up: at 6 bits, 420006 bits need 52501 bytes.
        std::vector<uint8_t> packed(static_cast<size_t>((count * bits + 7) / 8));
        // Every bit is random, including the unused bits after the last index.
        for (uint8_t& byte : packed) byte = static_cast<uint8_t>(random());
        // A palette of 2^bits entries, so every index that can be packed selects a valid entry.
        const Tensor lut = halfSteps(int64_t{1} << bits);
        const Tensor out = runOne("constexpr_lut_to_dense",
                                  legacyLut(weightBytes({static_cast<int64_t>(packed.size())}, packed), lut,
                                            {static_cast<int32_t>(count)}),
                                  DType::Float32, 16);
        for (int64_t i = 0; i < count; ++i) {
            int32_t entry = 0;
            // Bit b of index i is bit (i·bits + b) % 8 of byte (i·bits + b) / 8, filled LSB-first;
            // at 6 bits, index 1 takes bits 6–7 of byte 0 and bits 0–3 of byte 1.
            for (int b = 0; b < bits; ++b) entry |= ((packed[static_cast<size_t>((i * bits + b) / 8)] >> ((i * bits + b) % 8)) & 1) << b;
            // Exact equality holds because the output is a copied palette entry.
            ASSERT_EQ(out.f32()[i], lut.f32()[entry]) << bits << " bits, element " << i;
        }
    }
}

// The constexpr form reads the same bytes as the runtime form.
TEST(FastDequantizeTest, constexprFormMatchesRuntimeForm) {
    auto bytes = std::make_shared<std::vector<uint8_t>>(std::vector<uint8_t>{0x80, 0x7F, 0x00, 0xFF, 0x10, 0xF0});
    // `true` makes the view read the bytes as int8: 0x80 is −128 and 0xFF is −1.
    const Tensor data = Tensor::byteStoredView({2, 3}, bytes->data(), true, bytes);
    const Tensor out = runOne("constexpr_affine_dequantize", affine(data, ints({2}, {1, -1}), floats({2}, {0.5f, 2}), 0),
                              DType::Float32, 16);
    // Row 0 has zero point 1 and scale 0.5: (−128−1)·0.5 = −64.5. Row 1 has zero point −1 and
    // scale 2: (16+1)·2 = 34 and (−16+1)·2 = −30. The tolerance of 0 demands exact values.
    EXPECT_TRUE(tensorsMatch(out, floats({2, 3}, {-64.5f, 63, -0.5f, 0, 34, -30}), 0));
}

class CompressionErrorTest : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(CompressionErrorTest, failsWithMessage) { expectError(GetParam()); }

// The output types listed for most error cases; quantize below lists Int32 instead.
const std::vector<DType> oneFloat{DType::Float32};

// Among the cases, 5 palette entries is not an allowed size. 5 four-bit values need 20 bits, so 3
// bytes, but only 2 are given. Index 4 exceeds the highest entry, 3. Two lut groups cannot split 3
// indices. A mask with 2 set positions has only 1 value. A block size of 2 cannot split 3
// elements. A scale or zero point of length 3 is given for an axis of length 2. Axis 2 is given
// for rank 2. int16 is not a quantize output type.
INSTANTIATE_TEST_SUITE_P(
    Errors, CompressionErrorTest,
    ::testing::Values(
        ErrorCase{"lutSizeNotPowerOfTwo", "constexpr_lut_to_dense", legacyLut(ints({1}, {0}), halfSteps(5), {2}),
                  oneFloat, "op \"constexpr_lut_to_dense\" (op_0): lut holds 5 entries; it must hold 2, 4, 16, 64 or 256",
                  16},
        ErrorCase{"packedIndicesTooShort", "constexpr_lut_to_dense", legacyLut(ints({2}, {0, 0}), halfSteps(16), {5}),
                  oneFloat,
                  "op \"constexpr_lut_to_dense\" (op_0): indices holds 2 bytes, but 5 values of 4 bits need 3", 16},
        ErrorCase{"indexBeyondPalette", "constexpr_lut_to_dense",
                  groupedLut(ints({2}, {0, 4}), floats({1, 4, 1}, {1, 2, 3, 4})), oneFloat,
                  "op \"constexpr_lut_to_dense\" (op_0): index 4 is outside the 4 palette entries", 18},
        ErrorCase{"groupsDoNotDivide", "constexpr_lut_to_dense",
                  groupedLut(ints({3}, {0, 1, 0}), floats({2, 2, 1}, {1, 2, 3, 4})), oneFloat,
                  "op \"constexpr_lut_to_dense\" (op_0): lut [2, 2, 1] groups do not divide indices [3]", 18},
        ErrorCase{"sparseCountMismatch", "constexpr_sparse_to_dense",
                  {param("nonzero_data", floats({1}, {5})), param("mask", ints({2}, {1, 1}))}, oneFloat,
                  "op \"constexpr_sparse_to_dense\" (op_0): mask has 2 set positions but nonzero_data holds 1 values",
                  18},
        ErrorCase{"blocksDoNotDivide", "constexpr_blockwise_shift_scale",
                  {param("data", ints({3}, {1, 2, 3})), param("scale", floats({2}, {1, 2}))}, oneFloat,
                  "op \"constexpr_blockwise_shift_scale\" (op_0): scale [2] does not divide data [3] into whole blocks",
                  18},
        ErrorCase{"scaleLengthAlongAxis", "constexpr_affine_dequantize",
                  affine(quantized, scalarInt(0), floats({3}, {1, 2, 3}), 0), oneFloat,
                  "op \"constexpr_affine_dequantize\" (op_0): scale [3] must be a scalar or hold 2 values along axis 0",
                  16},
        ErrorCase{"zeroPointLengthAlongAxis", "constexpr_affine_dequantize",
                  affine(quantized, ints({3}, {0, 1, 2}), halfAndTwo, 1), oneFloat,
                  "op \"constexpr_affine_dequantize\" (op_0): zero_point [3] must be a scalar or hold 2 values along axis 1",
                  16},
        ErrorCase{"axisOutOfRange", "dequantize",
                  {param("input", quantized), param("scale", halfAndTwo), param("axis", scalarInt(2))}, oneFloat,
                  "op \"dequantize\" (op_0): axis 2 is out of range for rank 2"},
        ErrorCase{"quantizeType", "quantize",
                  {param("input", floats({1}, {1})), param("scale", scalar(1)), param("output_dtype", text("int16"))},
                  {DType::Int32}, "op \"quantize\" (op_0): output_dtype \"int16\" is not one of int8, uint8"}),
    caseName<ErrorCase>);

}  // namespace
}  // namespace sonalith::ml::kerneltest
