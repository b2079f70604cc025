// The executor packs the fp16 weight of a linear op over many rows into the panel kernel's order
// at load. Each product runs twice: with its weight read by that op alone (packed), and with the
// same weight also read by a second linear op, which keeps it as stored; both must agree.
#include "Platform/ModelRuntime/Model.hpp"
#include "Support/ConformerWriter.hpp"
#include "Support/ModelBundleBuilder.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

using namespace sonalith::ml;
using sonalith::testsupport::ModelBundleBuilder;
using sonalith::testsupport::TemporaryDirectory;

namespace {

struct PackedWeightCase {
    const char* name;
    int64_t rows, inputs, outputs;
};

void PrintTo(const PackedWeightCase& c, std::ostream* os) { *os << c.name; }

// y = silu(linear(x, w, b)) over x [1, rows, inputs]; with `sharesWeight`, a second linear op
// reads w too. `rowRange` lets x take from 1 to that many rows.
std::shared_ptr<Model> packedWeightModel(const std::filesystem::path& path, const PackedWeightCase& c, bool sharesWeight,
                                         int64_t rowRange = 0) {
    std::mt19937 random(9);
    ModelBundleBuilder b;
    const std::vector<int64_t> outShape{1, c.rows, c.outputs};
    b.input("x", "fp16", {1, c.rows, c.inputs});
    if (rowRange > 0) b.inputRange("x", {{1, 1}, {1, rowRange}, {c.inputs, c.inputs}});
    b.constFloats("w", "fp16", {c.outputs, c.inputs}, sonalith::testsupport::randomValues(c.outputs * c.inputs, 0.2f, random),
                  ModelBundleBuilder::BlobStorage::weightFile)
        .constFloats("b", "fp16", {c.outputs}, sonalith::testsupport::randomValues(c.outputs, 0.5f, random))
        .op("linear", {{"x", "x"}, {"weight", "w"}, {"bias", "b"}}, {{"z", "fp16", outShape}})
        .op("silu", {{"x", "z"}}, {{"y", "fp16", outShape}})
        .output("y");
    if (sharesWeight) b.op("linear", {{"x", "x"}, {"weight", "w"}}, {{"other", "fp16", outShape}}).output("other");
    return Model::load(b.write(path));
}

DictionaryFeatureProvider packedWeightInputs(int64_t rows, int64_t inputs) {
    MultiArray x({1, rows, inputs}, MultiArrayDataType::Float16);
    std::mt19937 random(4);
    const std::vector<float> values = sonalith::testsupport::randomValues(x.count(), 1.0f, random);
    for (int64_t i = 0; i < x.count(); ++i) x.setValue(i, values[static_cast<size_t>(i)]);
    return DictionaryFeatureProvider({{"x", x}});
}

class WeightPackingTest : public ::testing::TestWithParam<PackedWeightCase> {
protected:
    TemporaryDirectory directory;
};

TEST_P(WeightPackingTest, packedWeightGivesTheStoredWeightsValues) {
    const PackedWeightCase& c = GetParam();
    const auto packed = packedWeightModel(directory.path() / "packed.mlmodelc", c, false);
    const auto stored = packedWeightModel(directory.path() / "stored.mlmodelc", c, true);
    const DictionaryFeatureProvider inputs = packedWeightInputs(c.rows, c.inputs);
    const MultiArray expected = *stored->prediction(inputs).multiArray("y");
    const MultiArray actual = *packed->prediction(inputs).multiArray("y");
    ASSERT_EQ(actual.shape(), expected.shape());
    for (int64_t i = 0; i < expected.count(); ++i) ASSERT_EQ(actual[i], expected[i]) << "at " << i;
}

INSTANTIATE_TEST_SUITE_P(Shapes, WeightPackingTest,
                         ::testing::Values(PackedWeightCase{"onePanel", 80, 64, 32},
                                           PackedWeightCase{"rowsNotAWholeTile", 188, 70, 96},
                                           PackedWeightCase{"deeperThanAChunk", 96, 1100, 160},
                                           PackedWeightCase{"splitAcrossThePool", 300, 256, 1024}),
                         [](const ::testing::TestParamInfo<PackedWeightCase>& info) { return std::string(info.param.name); });

// A flexible input may bring fewer rows than its declared shape, which the packed weight was
// chosen for; the product is then summed in another order, so the values agree to fp16 rounding.
TEST(WeightPackingFlexibleTest, fewerRowsThanDeclaredStillGiveTheProduct) {
    TemporaryDirectory directory;
    const PackedWeightCase c{"flexible", 96, 64, 64};
    const auto packed = packedWeightModel(directory.path() / "packed.mlmodelc", c, false, 200);
    const auto stored = packedWeightModel(directory.path() / "stored.mlmodelc", c, true, 200);
    for (const int64_t rows : {int64_t{1}, int64_t{5}, int64_t{150}}) {
        const DictionaryFeatureProvider inputs = packedWeightInputs(rows, c.inputs);
        const MultiArray expected = *stored->prediction(inputs).multiArray("y");
        const MultiArray actual = *packed->prediction(inputs).multiArray("y");
        ASSERT_EQ(actual.shape(), (std::vector<int64_t>{1, rows, c.outputs}));
        for (int64_t i = 0; i < expected.count(); ++i) {
            ASSERT_NEAR(actual[i], expected[i], 2e-3 * std::max(1.0, std::fabs(expected[i]))) << rows << " rows, at " << i;
        }
    }
}

}  // namespace
