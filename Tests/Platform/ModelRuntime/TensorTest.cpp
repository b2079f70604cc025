/*
 * Checks the Tensor type and OpContext. For fp16 rounding, a table of edge values is compared bit
 * by bit, and every bulk path (long spans, the pool, the calling thread, vector widening and
 * narrowing) must agree with the one-value conversion. Other tests cover how declared types map to
 * storage, how buffers are aligned and zeroed, and which operations share storage and which copy
 * it. They also cover scalar conversions, weights stored as fp16 or as bytes that widen once on
 * first read, and the exact ModelError messages, which for OpContext name the op and its id.
 */
#include "Platform/ModelRuntime/Float16.hpp"
#include "Platform/ModelRuntime/ModelError.hpp"
#include "Platform/ModelRuntime/OpContext.hpp"
#include "Platform/ModelRuntime/Tensor.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace sonalith::ml {
namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;

// Builds a float with an exact bit pattern, so denormals, signalling NaNs and NaN payloads can be
// written down.
float fromBits(uint32_t bits) { return std::bit_cast<float>(bits); }

struct RoundCase {
    const char* name;
    float input;
    float expected;
};

class RoundToFloat16Test : public ::testing::TestWithParam<RoundCase> {};

// Comparing bits tells −0 from +0. A NaN is only required to stay a NaN.
TEST_P(RoundToFloat16Test, roundsToNearestEvenHalf) {
    float value = GetParam().input;
    roundToFloat16(std::span<float>(&value, 1));
    if (std::isnan(GetParam().expected)) {
        EXPECT_TRUE(std::isnan(value));
    } else {
        EXPECT_EQ(std::bit_cast<uint32_t>(value), std::bit_cast<uint32_t>(GetParam().expected))
            << "got " << value;
    }
}

constexpr float inf = std::numeric_limits<float>::infinity();

// Near 1, fp16 steps by 2^-10 and near 0.1 by 2^-14, so 0.1 becomes 1638·2^-14. The largest fp16
// is 65504 and the step there is 32, so 65520 is the tie with overflow and goes to infinity, while
// 65519 stays at 65504. The smallest subnormal is 2^-24. 2^-14 − 2^-26 lies within half a
// subnormal step of 2^-14 and so rounds up to it. 2 − 2^-12 rounds up to 2, carrying into the
// exponent.
INSTANTIATE_TEST_SUITE_P(
    Values, RoundToFloat16Test,
    ::testing::Values(
        RoundCase{"exactOne", 1.0f, 1.0f},
        RoundCase{"negativeZeroKept", -0.0f, -0.0f},
        // 1 + 2^-11 is halfway between 1 and 1 + 2^-10: ties go to the even mantissa (1).
        RoundCase{"tieToEvenDown", 1.0f + 0x1p-11f, 1.0f},
        // 1 + 3*2^-11 is halfway between 1+2^-10 (odd) and 1+2^-9 (even): goes up.
        RoundCase{"tieToEvenUp", 1.0f + 3 * 0x1p-11f, 1.0f + 0x1p-9f},
        RoundCase{"aboveTieRoundsUp", 1.0f + 0x1p-11f + 0x1p-20f, 1.0f + 0x1p-10f},
        RoundCase{"pointOne", 0.1f, 0.0999755859375f},
        RoundCase{"negativeKeepsSign", -0.1f, -0.0999755859375f},
        RoundCase{"largestHalf", 65504.0f, 65504.0f},
        RoundCase{"justBelowOverflowTie", 65519.0f, 65504.0f},
        RoundCase{"overflowTieGoesToInfinity", 65520.0f, inf},
        RoundCase{"overflowNegative", -1.0e6f, -inf},
        RoundCase{"infinityKept", inf, inf},
        RoundCase{"nanKept", std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::quiet_NaN()},
        RoundCase{"smallestSubnormal", 0x1p-24f, 0x1p-24f},
        RoundCase{"subnormalTieToZero", 0x1p-25f, 0.0f},
        RoundCase{"subnormalAboveTie", 0x1p-25f + 0x1p-30f, 0x1p-24f},
        RoundCase{"subnormalTieToEvenUp", 3 * 0x1p-25f, 0x1p-23f},
        RoundCase{"fp32DenormalToZero", fromBits(1), 0.0f},
        RoundCase{"carryIntoNormal", 0x1p-14f - 0x1p-26f, 0x1p-14f},
        RoundCase{"carryIntoExponent", 2.0f - 0x1p-12f, 2.0f}),
    [](const auto& info) { return std::string(info.param.name); });

// Long spans take the vector conversion (and, when large, the pool); single values the plain
// loop. Every table case above and random bit patterns of every class must agree bit for bit.
TEST(RoundToFloat16Test, longSpansRoundLikeSingleValues) {
    std::vector<float> values;
    // Each pattern is also added with its sign bit set, so both signs of every class are checked.
    for (const uint32_t bits : {0x00000001u, 0x33000000u, 0x33000001u, 0x387fffffu, 0x38800000u, 0x477fefffu,
                                0x477ff000u, 0x47800000u, 0x7f800000u, 0x7fc00000u, 0x7f800001u, 0x7fc12345u}) {
        values.push_back(fromBits(bits));
        values.push_back(fromBits(bits | 0x80000000u));
    }
    uint32_t state = 12345;
    // A 32-bit linear congruential step, wrapping modulo 2^32, fills out 2^17 + 5 values with
    // arbitrary bits, NaNs and infinities included. The extra 5 leave a ragged tail.
    while (values.size() < (size_t{1} << 17) + 5) {
        state = state * 1664525u + 1013904223u;
        values.push_back(fromBits(state));
    }
    std::vector<float> together = values;
    roundToFloat16(together);
    for (size_t i = 0; i < values.size(); ++i) {
        float alone = values[i];
        roundToFloat16(std::span<float>(&alone, 1));
        // ASSERT stops at the first mismatch and prints its input bits in hex.
        ASSERT_EQ(std::bit_cast<uint32_t>(together[i]), std::bit_cast<uint32_t>(alone))
            << "value " << i << " bits " << std::hex << std::bit_cast<uint32_t>(values[i]);
    }
}

TEST(TensorStorageTest, mapsDeclaredTypesToStorage) {
    // fp16 is held in float32 storage, and the narrow integer types are held in int32.
    EXPECT_EQ(storageOf(DType::Float16), Storage::Float32);
    EXPECT_EQ(storageOf(DType::Float32), Storage::Float32);
    EXPECT_EQ(storageOf(DType::Int8), Storage::Int32);
    EXPECT_EQ(storageOf(DType::UInt16), Storage::Int32);
    EXPECT_EQ(storageOf(DType::Int32), Storage::Int32);
    EXPECT_EQ(storageOf(DType::Bool), Storage::Bool);
    EXPECT_EQ(storageOf(DType::String), Storage::String);
    EXPECT_STREQ(dtypeName(DType::Float16), "fp16");
    EXPECT_STREQ(dtypeName(DType::Int32), "int32");
    EXPECT_STREQ(dtypeName(DType::UInt6), "uint6");
    EXPECT_STREQ(dtypeName(DType::Bool), "bool");
}

// 5 MB and a little: a buffer large enough to come from 2 MB pages, not a multiple of them.
TEST(TensorTest, zerosAreAlignedAndZeroed) {
    // The sizes cover empty, single, small odd, around 64, and (5 << 18) + 3 floats, just over 5
    // MB. The 64-byte alignment is checked even for the empty tensor.
    for (int64_t n : {int64_t{0}, int64_t{1}, int64_t{3}, int64_t{17}, int64_t{64}, int64_t{65}, (int64_t{5} << 18) + 3}) {
        Tensor tensor = Tensor::zeros(Storage::Float32, {n});
        ASSERT_TRUE(tensor.isValid());
        EXPECT_EQ(reinterpret_cast<uintptr_t>(tensor.f32()) % 64, 0u);
        EXPECT_EQ(tensor.count(), n);
        for (int64_t i = 0; i < n; ++i) EXPECT_EQ(tensor.f32()[i], 0.0f);
    }
    // An empty shape is rank 0 and still holds one element.
    Tensor scalar = Tensor::zeros(Storage::Int32, {});
    EXPECT_EQ(scalar.rank(), 0);
    EXPECT_EQ(scalar.count(), 1);
}

TEST(TensorTest, copiesShareStorageAndCloneDoesNot) {
    Tensor a = Tensor::fromFloats({2}, {1.0f, 2.0f});
    // Copying a Tensor shares its storage, so the write through a shows in shared, while clone
    // made an independent buffer.
    Tensor shared = a;
    Tensor copy = a.clone();
    a.f32()[0] = 5.0f;
    EXPECT_EQ(shared.f32()[0], 5.0f);
    EXPECT_EQ(copy.f32()[0], 1.0f);
}

TEST(TensorTest, reshapedKeepsStorage) {
    Tensor a = Tensor::fromInts({2, 3}, {1, 2, 3, 4, 5, 6});
    Tensor b = a.reshaped({3, 2});
    EXPECT_EQ(b.shape(), (Shape{3, 2}));
    // Same pointer: reshaping reuses the buffer. A new shape must keep the element count, and 4 ≠
    // 6 throws.
    EXPECT_EQ(b.i32(), a.i32());
    EXPECT_THAT([&] { (void)a.reshaped({4}); },
                ThrowsMessage<ModelError>(StrEq("tensor of shape [2, 3] cannot be reshaped to [4]")));
}

TEST(TensorTest, viewWrapsCallerMemory) {
    float values[4] = {1, 2, 3, 4};
    // The view writes straight into the caller's array. Null memory is accepted only when the
    // shape has no elements, like {0, 3}.
    Tensor view = Tensor::view(Storage::Float32, {2, 2}, values, nullptr);
    view.f32()[3] = 9;
    EXPECT_EQ(values[3], 9);
    EXPECT_TRUE(Tensor::view(Storage::Int32, {0, 3}, nullptr, nullptr).isValid());
    EXPECT_THAT([] { (void)Tensor::view(Storage::Int32, {1}, nullptr, nullptr); },
                ThrowsMessage<ModelError>(StrEq("a tensor view needs memory")));
}

TEST(TensorTest, scalarReadsConvertBetweenStorages) {
    // A float converts to int only when it is whole. 1.5 fails, as the error table shows. A
    // nonzero int reads as true.
    EXPECT_EQ(Tensor::scalarFloat(3.0f).intValue(), 3);
    EXPECT_EQ(Tensor::scalarInt(-2).floatValue(), -2.0f);
    EXPECT_TRUE(Tensor::scalarInt(7).boolValue());
    EXPECT_FALSE(Tensor::scalarBool(false).boolValue());
    EXPECT_EQ(Tensor::scalarBool(true).intValue(), 1);
    EXPECT_EQ(Tensor::fromInts({3}, {4, -1, 0}).intValues(), (std::vector<int64_t>{4, -1, 0}));
    EXPECT_EQ(Tensor::string("same").str(), "same");
}

struct TensorErrorCase {
    const char* name;
    // action runs inside EXPECT_THAT, which requires a ModelError whose message matches message
    // exactly.
    std::function<void()> action;
    const char* message;
};

class TensorErrorTest : public ::testing::TestWithParam<TensorErrorCase> {};

TEST_P(TensorErrorTest, failsWithClearMessage) {
    EXPECT_THAT(GetParam().action, ThrowsMessage<ModelError>(StrEq(GetParam().message)));
}

INSTANTIATE_TEST_SUITE_P(
    Errors, TensorErrorTest,
    ::testing::Values(
        TensorErrorCase{"negativeDim", [] { (void)Tensor::zeros(Storage::Float32, {2, -1}); },
                        "invalid tensor shape [2, -1]: dimensions must not be negative"},
        TensorErrorCase{"hugeShape", [] { (void)Tensor::zeros(Storage::Float32, {1 << 20, 1 << 20, 1 << 20}); },
                        "tensor shape [1048576, 1048576, 1048576] is too large"},
        TensorErrorCase{"valueCount", [] { (void)Tensor::fromFloats({2, 2}, {1.0f}); },
                        "tensor shape [2, 2] needs 4 values, got 1"},
        TensorErrorCase{"wrongAccessor", [] { (void)Tensor::scalarInt(1).f32(); },
                        "tensor holds int32 values, not float32"},
        TensorErrorCase{"notScalar", [] { (void)Tensor::fromInts({2}, {1, 2}).intValue(); },
                        "expected a single value, got a tensor of shape [2]"},
        TensorErrorCase{"fractionalInteger", [] { (void)Tensor::scalarFloat(1.5f).intValue(); },
                        "expected an integer value, got 1.500000"}),
    [](const auto& info) { return std::string(info.param.name); });

OpContext makeContext(std::vector<OpArgument> arguments) {
    // The op is named conv with id conv_3, and one output is declared as fp16 of shape {1, -1}.
    // Errors are prefixed with "op \"conv\" (conv_3)".
    return OpContext("conv", "conv_3", 17, std::move(arguments), {TensorType{DType::Float16, {1, -1}}});
}

TEST(OpContextTest, readsParametersAndDefaults) {
    Tensor groups = Tensor::scalarInt(4);
    Tensor padType = Tensor::string("same");
    Tensor strides = Tensor::fromInts({2}, {2, 1});
    Tensor a = Tensor::scalarFloat(1.0f);
    Tensor b = Tensor::scalarFloat(2.0f);
    // Each argument is a name, pointers to tensors that must outlive the context, and a flag set
    // only for the tuple "values".
    OpContext context = makeContext({{"groups", {&groups}, false},
                                     {"pad_type", {&padType}, false},
                                     {"strides", {&strides}, false},
                                     {"values", {&a, &b}, true}});
    EXPECT_EQ(context.intParam("groups"), 4);
    EXPECT_EQ(context.intParam("missing", 1), 1);
    EXPECT_EQ(context.stringParam("pad_type"), "same");
    EXPECT_EQ(context.stringParam("mode", "valid"), "valid");
    EXPECT_EQ(context.intsParam("strides"), (std::vector<int64_t>{2, 1}));
    EXPECT_FLOAT_EQ(context.floatParam("epsilon", 1e-5f), 1e-5f);
    EXPECT_FALSE(context.boolParam("keep_dims", false));
    EXPECT_TRUE(context.has("groups"));
    EXPECT_FALSE(context.has("bias"));
    EXPECT_EQ(context.optionalInput("bias"), nullptr);
    EXPECT_EQ(context.inputList("values").size(), 2u);
    // A single-valued parameter reads as a list of one.
    EXPECT_EQ(context.inputList("groups").size(), 1u);
    // The declared fp16 output maps to float32 storage, as storageOf does.
    EXPECT_EQ(context.outputStorage(0), Storage::Float32);
}

TEST(OpContextTest, errorsNameTheOpAndParameter) {
    Tensor a = Tensor::scalarFloat(1.0f);
    Tensor pair = Tensor::fromInts({2}, {1, 2});
    OpContext context = makeContext({{"values", {&a, &a}, true}, {"groups", {&pair}, false}});
    EXPECT_THAT([&] { (void)context.input("x"); },
                ThrowsMessage<ModelError>(StrEq("op \"conv\" (conv_3): missing required parameter \"x\"")));
    EXPECT_THAT([&] { (void)context.intParam("dilations"); },
                ThrowsMessage<ModelError>(StrEq("op \"conv\" (conv_3): missing required parameter \"dilations\"")));
    EXPECT_THAT([&] { (void)context.input("values"); },
                ThrowsMessage<ModelError>(
                    StrEq("op \"conv\" (conv_3): parameter \"values\" must be a single value, not a tuple of 2")));
    EXPECT_THAT([&] { (void)context.intParam("groups"); },
                ThrowsMessage<ModelError>(StrEq("op \"conv\" (conv_3): parameter \"groups\" must be a single integer")));
    EXPECT_THAT([&] { context.fail("weight has rank 2"); },
                ThrowsMessage<ModelError>(StrEq("op \"conv\" (conv_3): weight has rank 2")));
    // Only output 0 is declared, so output 1 fails.
    EXPECT_THAT([&] { context.setOutput(1, Tensor::scalarFloat(0)); },
                ThrowsMessage<ModelError>(StrEq("op \"conv\" (conv_3): output 1 is not declared (the op declares 1)")));
    // fail() throws a ModelError of kind executionFailed.
    try {
        context.fail("x");
    } catch (const ModelError& error) {
        EXPECT_EQ(error.kind, ModelError::Kind::executionFailed);
    }
}

// A weight kept as fp16: read as stored, widened once to exactly its fp16 values, shared by
// reshaped copies and kept by clones as ordinary floats.
TEST(TensorTest, halfStoredWeightWidensOnceToItsExactValues) {
    const std::vector<uint16_t> bits{0x3C00, 0xC000, 0x0001, 0x7BFF, 0xFC00, 0x3555, 0x0000, 0x8400, 0x4248};
    const Tensor weight = Tensor::halfStored({3, 3}, bits);
    ASSERT_TRUE(weight.isValid());
    EXPECT_EQ(weight.storage(), Storage::Float32);
    // f16() exposes the stored half bits. Element 5 is read back unchanged.
    ASSERT_NE(weight.f16(), nullptr);
    EXPECT_EQ(weight.f16()[5], 0x3555);
    // The first f32() widens the halves. The later calls, and reshaped copies, return that same
    // buffer, so widening happens once.
    const float* widened = weight.f32();
    for (size_t i = 0; i < bits.size(); ++i) EXPECT_EQ(std::bit_cast<uint32_t>(widened[i]), std::bit_cast<uint32_t>(float16ToFloat(bits[i]))) << i;
    EXPECT_EQ(weight.f32(), widened);
    const Tensor flat = weight.reshaped({9});
    EXPECT_EQ(flat.f32(), widened);
    EXPECT_EQ(flat.f16(), weight.f16());
    const Tensor copy = weight.clone();
    // clone keeps only the widened floats and drops the half bits.
    EXPECT_EQ(copy.f16(), nullptr);
    EXPECT_EQ(copy.f32()[1], -2.0f);
    EXPECT_EQ(Tensor::zeros(Storage::Float32, {2}).f16(), nullptr);
    EXPECT_THAT([] { (void)Tensor::halfStored({2, 2}, {1, 2, 3}); },
                ThrowsMessage<ModelError>(StrEq("tensor shape [2, 2] needs 4 values, got 3")));
}

// A weight kept as int8 or uint8 bytes: read as stored, widened once (sign-extended for int8),
// and read right by every scalar and list accessor.
TEST(TensorTest, byteStoredWeightWidensOnceToItsValues) {
    // bytes is passed as the owner of both views, keeping the memory alive for as long as they
    // exist.
    auto bytes = std::make_shared<std::vector<uint8_t>>(std::vector<uint8_t>{0, 1, 127, 128, 255, 200});
    const Tensor signedWeight = Tensor::byteStoredView({2, 3}, bytes->data(), true, bytes);
    const Tensor unsignedWeight = Tensor::byteStoredView({6}, bytes->data(), false, bytes);
    ASSERT_TRUE(signedWeight.isValid());
    EXPECT_EQ(signedWeight.storage(), Storage::Int32);
    EXPECT_EQ(signedWeight.i8(), reinterpret_cast<const int8_t*>(bytes->data()));
    EXPECT_EQ(signedWeight.u8(), nullptr);
    EXPECT_EQ(unsignedWeight.u8(), bytes->data());
    EXPECT_EQ(unsignedWeight.i8(), nullptr);
    // Read as int8, 128 becomes −128, 255 becomes −1 and 200 becomes −56. The unsigned view keeps
    // 0..255.
    EXPECT_EQ(signedWeight.intValues(), (std::vector<int64_t>{0, 1, 127, -128, -1, -56}));
    EXPECT_EQ(unsignedWeight.intValues(), (std::vector<int64_t>{0, 1, 127, 128, 255, 200}));
    const int32_t* widened = signedWeight.i32();
    EXPECT_EQ(signedWeight.reshaped({6}).i32(), widened);
    const Tensor copy = signedWeight.clone();
    EXPECT_EQ(copy.i8(), nullptr);
    EXPECT_EQ(copy.i32()[3], -128);
    // Offset 4 is the byte 255, which as int8 is −1 through every accessor.
    const Tensor one = Tensor::byteStoredView({1}, bytes->data() + 4, true, bytes);
    EXPECT_EQ(one.floatValue(), -1.0f);
    EXPECT_EQ(one.intValue(), -1);
    EXPECT_TRUE(one.boolValue());
    EXPECT_EQ(Tensor::zeros(Storage::Int32, {2}).i8(), nullptr);
}

// The widening fast path (eight at a time) against the one-value conversion, for every bit
// pattern: equal bits, except that a NaN need only stay a NaN of the same sign.
TEST(TensorTest, arrayWideningMatchesSingleConversionForEveryHalf) {
    // The last 5 entries wrap to patterns 0..4, so after all 65536 patterns the length still
    // leaves a tail that is not a multiple of eight.
    std::vector<uint16_t> all(65536 + 5);
    for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint16_t>(i);
    std::vector<float> wide(all.size());
    float16ToFloat(all.data(), wide.data(), all.size());
    for (size_t i = 0; i < all.size(); ++i) {
        const float one = float16ToFloat(all[i]);
        if (std::isnan(one)) {
            EXPECT_TRUE(std::isnan(wide[i]) && std::signbit(wide[i]) == std::signbit(one)) << i;
        } else {
            ASSERT_EQ(std::bit_cast<uint32_t>(wide[i]), std::bit_cast<uint32_t>(one)) << i;
        }
    }
}

// Every float class the narrowing must handle: zeros, subnormal fp32, fp16 subnormals and their
// ties, the overflow edge, infinities, quiet and signalling NaNs with payloads; then random bits.
std::vector<float> floatsOfEveryClass(size_t count) {
    std::vector<float> values;
    // Each pattern is also added with its sign bit set. The random fill after it uses the same
    // 32-bit step as the long-span test.
    for (const uint32_t bits : {0x00000000u, 0x00000001u, 0x33000000u, 0x33000001u, 0x337fffffu, 0x387fffffu,
                                0x38800000u, 0x3f800000u, 0x3f801000u, 0x3f803000u, 0x477fefffu, 0x477ff000u,
                                0x47800000u, 0x7f7fffffu, 0x7f800000u, 0x7fc00000u, 0x7f800001u, 0x7fc12345u,
                                0x7fbfe000u}) {
        values.push_back(fromBits(bits));
        values.push_back(fromBits(bits | 0x80000000u));
    }
    uint32_t state = 2024;
    while (values.size() < count) {
        state = state * 1664525u + 1013904223u;
        values.push_back(fromBits(state));
    }
    return values;
}

// The vector narrowing (sixteen at a time where the processor has it) against the one-value
// conversion, bit for bit, NaN payloads included, at every tail length.
TEST(TensorTest, arrayNarrowingMatchesSingleConversion) {
    const std::vector<float> values = floatsOfEveryClass(4096 + 15);
    // The counts 1, 15, 16, 17, 47 and 4111 fall below, on and past multiples of sixteen.
    for (const size_t count : {size_t{1}, size_t{15}, size_t{16}, size_t{17}, size_t{47}, values.size()}) {
        std::vector<uint16_t> halves(count);
        floatToFloat16(values.data(), halves.data(), count);
        for (size_t i = 0; i < count; ++i) {
            ASSERT_EQ(halves[i], floatToFloat16(values[i])) << "count " << count << ", value " << i << " bits " << std::hex
                                                            << std::bit_cast<uint32_t>(values[i]);
        }
    }
}

// Rounding on the calling thread (what a kernel does to the block it has just written) at every
// start and tail length gives the single-value rounding, bit for bit.
TEST(TensorTest, roundingOnTheCallingThreadMatchesSingleValues) {
    const std::vector<float> values = floatsOfEveryClass(1000);
    // Starting at 0, 1 or 7 changes which values land in each group of eight or sixteen. A count
    // of 0 must leave nothing to compare.
    for (const size_t from : {size_t{0}, size_t{1}, size_t{7}}) {
        for (const size_t count : {size_t{0}, size_t{1}, size_t{8}, size_t{15}, size_t{16}, size_t{33}, size_t{900}}) {
            std::vector<float> together(values.begin() + static_cast<std::ptrdiff_t>(from),
                                        values.begin() + static_cast<std::ptrdiff_t>(from + count));
            roundThroughFloat16(together.data(), together.size());
            for (size_t i = 0; i < count; ++i) {
                float alone = values[from + i];
                roundToFloat16(std::span<float>(&alone, 1));
                ASSERT_EQ(std::bit_cast<uint32_t>(together[i]), std::bit_cast<uint32_t>(alone))
                    << "from " << from << ", count " << count << ", value " << i;
            }
        }
    }
}

// An activation large enough to be rounded in several spans across the pool rounds every value
// as it would be rounded alone.
TEST(TensorTest, roundingSplitAcrossThePoolMatchesSingleValues) {
    // 2^19 + 5 values are enough for several pool spans, plus an uneven tail.
    const std::vector<float> values = floatsOfEveryClass((size_t{1} << 19) + 5);
    std::vector<float> together = values;
    roundToFloat16(together);
    for (size_t i = 0; i < values.size(); ++i) {
        float alone = values[i];
        roundToFloat16(std::span<float>(&alone, 1));
        ASSERT_EQ(std::bit_cast<uint32_t>(together[i]), std::bit_cast<uint32_t>(alone)) << "value " << i;
    }
}

// Fresh values for kernels that write every element may reuse freed buffers; zeros never show
// what an earlier value left behind.
TEST(TensorTest, zerosAreZeroEvenInReusedBuffers) {
    for (int round = 0; round < 3; ++round) {
        // Each round fills a released buffer with 7s, so a later zeros() that got such memory back
        // would show 7s unless it clears them.
        Tensor scratch = Tensor::uninitialized(Storage::Float32, {256, 256});
        std::fill_n(scratch.f32(), scratch.count(), 7.0f);
    }
    const Tensor fresh = Tensor::zeros(Storage::Float32, {256, 256});
    for (int64_t i = 0; i < fresh.count(); ++i) ASSERT_EQ(fresh.f32()[i], 0.0f) << i;
}

}  // namespace
}  // namespace sonalith::ml
