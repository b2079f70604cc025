/*
 * Checks the gather and scatter kernels on small hand-made tensors. `gatherFrom` and `scatterInto`
 * build each call's parameter list. The case tables pin down exact outputs and the exact error
 * messages. A last test compares gathers from a table stored as fp16 with gathers from the same
 * values held as floats.
 */
#include "Platform/ModelRuntime/KernelTestSupport.hpp"

#include "Platform/ModelRuntime/Float16.hpp"

namespace sonalith::ml::kerneltest {
namespace {

// Registers these six ops during static initialisation, so KernelTableTest finds them covered; the
// bool exists only to run the call.
[[maybe_unused]] const bool tested =
    markTested({"gather", "gather_along_axis", "gather_nd", "scatter", "scatter_along_axis", "scatter_nd"});

// A 3x2 table whose rows are {1,2}, {3,4}, {5,6}; `rows()` below is the 2x3 matrix {1,2,3},
// {4,5,6}.
Tensor table() { return floats({3, 2}, {1, 2, 3, 4, 5, 6}); }
Tensor rows() { return floats({2, 3}, {1, 2, 3, 4, 5, 6}); }
// Inserting at the front in reverse order leaves the list as x, indices, then any extra parameters
// such as axis.
std::vector<Param> gatherFrom(Tensor x, Tensor indices, std::vector<Param> more = {}) {
    more.insert(more.begin(), param("indices", std::move(indices)));
    more.insert(more.begin(), param("x", std::move(x)));
    return more;
}
// Same front-insertion trick: the result is data, indices, updates, then the extras.
std::vector<Param> scatterInto(Tensor data, Tensor indices, Tensor updates, std::vector<Param> more = {}) {
    more.insert(more.begin(), param("updates", std::move(updates)));
    more.insert(more.begin(), param("indices", std::move(indices)));
    more.insert(more.begin(), param("data", std::move(data)));
    return more;
}
Param axis(int32_t value) { return param("axis", scalarInt(value)); }
Param mode(const char* value) { return param("mode", text(value)); }

// Each KernelCase runs through expectCase, which declares output types from the storage of the
// expected tensors unless the case lists them.
class GatherKernelsTest : public ::testing::TestWithParam<KernelCase> {};

TEST_P(GatherKernelsTest, matchesHandComputedValues) { expectCase(GetParam()); }

// Worked example, batchDims: with axis 1 and batch_dims 1, row 0 {1,2,3} takes elements 2 and 0,
// giving 3 and 1. Row 1 {4,5,6} takes elements 1 and 1, giving 5 and 5. Also,
// alongAxisNegativeBeforeOpset17 at opset 16 wraps -1 to row 1 and -2 to row 0 per column, giving
// {4,2,3}. An index matrix of shape [2,1] yields output [2,1,2].
INSTANTIATE_TEST_SUITE_P(
    Gathers, GatherKernelsTest,
    ::testing::Values(
        KernelCase{"rowsByIndex", "gather", gatherFrom(table(), ints({2}, {2, 0})), {floats({2, 2}, {5, 6, 1, 2})}},
        KernelCase{"scalarIndexDropsDim", "gather", gatherFrom(table(), scalarInt(1), {axis(1)}),
                   {floats({3}, {2, 4, 6})}},
        KernelCase{"indexMatrix", "gather", gatherFrom(table(), ints({2, 1}, {0, 2})), {floats({2, 1, 2}, {1, 2, 5, 6})}},
        KernelCase{"negativeWrapsBeforeOpset17", "gather", gatherFrom(table(), ints({1}, {-1})),
                   {floats({1, 2}, {5, 6})}, 16},
        KernelCase{"batchDims", "gather",
                   gatherFrom(rows(), ints({2, 2}, {2, 0, 1, 1}), {axis(1), param("batch_dims", scalarInt(1))}),
                   {floats({2, 2}, {3, 1, 5, 5})}},
        KernelCase{"embeddingOfInts", "gather", gatherFrom(ints({3}, {10, 20, 30}), ints({4}, {2, 2, 0, 1})),
                   {ints({4}, {30, 30, 10, 20})}},
        KernelCase{"alongLastAxis", "gather_along_axis", gatherFrom(rows(), ints({2, 2}, {2, 0, 1, 1}), {axis(1)}),
                   {floats({2, 2}, {3, 1, 5, 5})}},
        KernelCase{"alongFirstAxis", "gather_along_axis", gatherFrom(rows(), ints({1, 3}, {1, 0, 1})),
                   {floats({1, 3}, {4, 2, 6})}},
        KernelCase{"alongAxisNegativeBeforeOpset17", "gather_along_axis",
                   gatherFrom(rows(), ints({1, 3}, {-1, 0, -2}), {axis(0)}), {floats({1, 3}, {4, 2, 3})}, 16},
        KernelCase{"ndElements", "gather_nd", gatherFrom(floats({2, 2}, {1, 2, 3, 4}), ints({2, 2}, {0, 1, 1, 0})),
                   {floats({2}, {2, 3})}},
        KernelCase{"ndRows", "gather_nd", gatherFrom(floats({2, 2}, {1, 2, 3, 4}), ints({1, 1}, {1})),
                   {floats({1, 2}, {3, 4})}},
        KernelCase{"ndBatchDims", "gather_nd",
                   gatherFrom(rows(), ints({2, 1}, {2, 0}), {param("batch_dims", scalarInt(1))}),
                   {floats({2}, {3, 4})}}),
    caseName<KernelCase>);

// With no mode given, repeated indices accumulate: in addIsDefaultAndAccumulates, slot 0 gets
// 1+3=4 and slot 2 gets 2. In intModes, 8 div 3 truncates to 2, and the last pair divides by 0,
// where the case expects 0. In ndAdd, index rows 1,3,1 give slot 1 1+3=4 and slot 3 2. In ndMul,
// position (0,1) becomes 2*10=20.
INSTANTIATE_TEST_SUITE_P(
    Scatters, GatherKernelsTest,
    ::testing::Values(
        KernelCase{"addIsDefaultAndAccumulates", "scatter",
                   scatterInto(floats({3}, {0, 0, 0}), ints({3}, {0, 2, 0}), floats({3}, {1, 2, 3})),
                   {floats({3}, {4, 0, 2})}},
        KernelCase{"updateColumn", "scatter",
                   scatterInto(floats({2, 3}, {0, 0, 0, 0, 0, 0}), ints({1}, {2}), floats({2, 1}, {7, 8}),
                               {axis(1), mode("update")}),
                   {floats({2, 3}, {0, 0, 7, 0, 0, 8})}},
        KernelCase{"intModes", "scatter",
                   scatterInto(ints({4}, {8, 8, 8, 8}), ints({4}, {0, 1, 2, 3}), ints({4}, {3, 3, 3, 0}), {mode("div")}),
                   {ints({4}, {2, 2, 2, 0})}},
        KernelCase{"subMode", "scatter", scatterInto(ints({2}, {5, 5}), ints({1}, {1}), ints({1}, {7}), {mode("sub")}),
                   {ints({2}, {5, -2})}},
        KernelCase{"alongAxisUpdate", "scatter_along_axis",
                   scatterInto(floats({2, 2}, {1, 2, 3, 4}), ints({2, 1}, {1, 0}), floats({2, 1}, {9, 8}),
                               {axis(1), mode("update")}),
                   {floats({2, 2}, {1, 9, 8, 4})}},
        KernelCase{"alongAxisMax", "scatter_along_axis",
                   scatterInto(floats({3}, {1, 5, 3}), ints({3}, {0, 1, 2}), floats({3}, {4, 4, 4}), {mode("max")}),
                   {floats({3}, {4, 5, 4})}},
        KernelCase{"ndAdd", "scatter_nd",
                   scatterInto(floats({4}, {0, 0, 0, 0}), ints({3, 1}, {1, 3, 1}), floats({3}, {1, 2, 3})),
                   {floats({4}, {0, 4, 0, 2})}},
        KernelCase{"ndRowUpdate", "scatter_nd",
                   scatterInto(floats({2, 2}, {0, 0, 0, 0}), ints({1, 1}, {1}), floats({1, 2}, {5, 6}), {mode("update")}),
                   {floats({2, 2}, {0, 0, 5, 6})}},
        KernelCase{"ndMul", "scatter_nd",
                   scatterInto(floats({2, 2}, {1, 2, 3, 4}), ints({1, 2}, {0, 1}), floats({1}, {10}), {mode("mul")}),
                   {floats({2, 2}, {1, 20, 3, 4})}}),
    caseName<KernelCase>);

// Error cases compare the whole ModelError text, so any change in wording, op name or the "op_0"
// node name fails them.
class GatherErrorTest : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(GatherErrorTest, failsNamingOpAndRule) { expectError(GetParam()); }

// negativeIndexFromOpset17 uses the default opset 17, where -1 is rejected. indexPastEnd runs at
// opset 16 to show that an index equal to the size fails even where negatives wrap. alongAxisShape
// differs from x in dim 0, not the axis dim.
INSTANTIATE_TEST_SUITE_P(
    Errors, GatherErrorTest,
    ::testing::Values(
        ErrorCase{"negativeIndexFromOpset17", "gather", gatherFrom(table(), ints({1}, {-1})), {DType::Float32},
                  "op \"gather\" (op_0): index -1 is out of range for dim 0 of size 3 (negative indices do not wrap "
                  "from opset 17 on)"},
        ErrorCase{"indexPastEnd", "gather", gatherFrom(table(), ints({1}, {3})), {DType::Float32},
                  "op \"gather\" (op_0): index 3 is out of range for dim 0 of size 3", 16},
        ErrorCase{"floatIndices", "gather", gatherFrom(table(), floats({1}, {0})), {DType::Float32},
                  "op \"gather\" (op_0): indices must be int32 (got float)"},
        ErrorCase{"alongAxisShape", "gather_along_axis", gatherFrom(rows(), ints({3, 1}, {0, 0, 0}), {axis(1)}),
                  {DType::Float32},
                  "op \"gather_along_axis\" (op_0): indices of shape [3, 1] must match x of shape [2, 3] except in dim 1"},
        ErrorCase{"ndTooDeep", "gather_nd", gatherFrom(floats({2}, {1, 2}), ints({1, 2}, {0, 0})), {DType::Float32},
                  "op \"gather_nd\" (op_0): indices rows of length 2 need x of rank at least 2 (got 1)"},
        ErrorCase{"scatterUpdatesShape", "scatter",
                  scatterInto(floats({3}, {0, 0, 0}), ints({2}, {0, 1}), floats({3}, {1, 2, 3})), {DType::Float32},
                  "op \"scatter\" (op_0): updates has shape [3] but must have shape [2]"},
        ErrorCase{"scatterMode", "scatter",
                  scatterInto(floats({1}, {0}), ints({1}, {0}), floats({1}, {1}), {mode("replace")}), {DType::Float32},
                  "op \"scatter\" (op_0): mode \"replace\" is not supported"},
        ErrorCase{"scatterNdIndex", "scatter_nd",
                  scatterInto(floats({2}, {0, 0}), ints({1, 1}, {2}), floats({1}, {1})), {DType::Float32},
                  "op \"scatter_nd\" (op_0): index 2 is out of range for dim 0 of size 2"}),
    caseName<ErrorCase>);

// A table kept as stored fp16 (an embedding) gives what its widened values give, along either
// axis and with batch dims, and a lookup never widens the whole table: the memory in use grows
// by the output alone.
TEST(GatherStoredHalfTest, readsPickedSlicesOnly) {
    // Seed 9 makes the table the same on every run.
    const Tensor values = randomFloats({4, 300, 64}, 9);
    std::vector<uint16_t> bits(static_cast<size_t>(values.count()));
    std::vector<float> widened(bits.size());
    // Rounding each value to fp16 and widening it back gives `wide` exactly the values `half`
    // represents, which is what lets the comparison below use a tolerance of 0.
    for (size_t i = 0; i < bits.size(); ++i) {
        bits[i] = floatToFloat16(values.f32()[i]);
        widened[i] = float16ToFloat(bits[i]);
    }
    const Tensor half = Tensor::halfStored({4, 300, 64}, bits);
    const Tensor wide = floats({4, 300, 64}, widened);
    struct Lookup {
        const char* name;
        Tensor indices;
        std::vector<Param> more;
    };
    // Every index stays inside its axis: below 300 for axis 1 and below 64 for axis 2. The
    // batchDims indices have 4 rows, matching the table's first dim of 4.
    const std::vector<Lookup> lookups{{"rows", ints({1, 1}, {7}), {axis(1)}},
                                      {"middleAxis", ints({3}, {299, 0, 150}), {axis(1)}},
                                      {"lastAxis", ints({2}, {63, 1}), {axis(2)}},
                                      {"batchDims", ints({4, 2}, {1, 2, 3, 4, 5, 6, 7, 8}),
                                       {axis(1), param("batch_dims", scalarInt(1))}}};
    for (const Lookup& lookup : lookups) {
        SCOPED_TRACE(lookup.name);
        // Reads the byte count before each call, so only this gather's allocations are measured.
        const int64_t before = tensorBytesInUse();
        const Tensor fromHalf = runOne("gather", gatherFrom(half, lookup.indices, lookup.more), DType::Float16);
        // The bound is the widened table, 4*300*64 floats = 307200 bytes; the picked slices are
        // far smaller.
        EXPECT_LT(tensorBytesInUse() - before, half.count() * static_cast<int64_t>(sizeof(float)));
        const Tensor fromWide = runOne("gather", gatherFrom(wide, lookup.indices, lookup.more), DType::Float16);
        // A tolerance of 0 requires bit-equal results.
        EXPECT_TRUE(tensorsMatch(fromHalf, fromWide, 0.0f));
    }
}

}  // namespace
}  // namespace sonalith::ml::kerneltest
