// The executor widens at load the fp16 weights that convolutions read only as fp32, since the
// first prediction would make that copy anyway, and never the fp16 weights that products read
// in place. What a load holds is read from the tensor memory count.
#include "Platform/ModelRuntime/Float16.hpp"
#include "Platform/ModelRuntime/Model.hpp"
#include "Platform/ModelRuntime/Tensor.hpp"
#include "Support/ConformerWriter.hpp"
#include "Support/ModelBundleBuilder.hpp"

#include <gtest/gtest.h>

#include <random>

using namespace sonalith::ml;
using sonalith::testsupport::ModelBundleBuilder;
using sonalith::testsupport::TemporaryDirectory;

namespace {

constexpr int64_t convOut = 64, convIn = 32, taps = 3, frames = 8;
constexpr int64_t productWidth = 256;
constexpr int64_t convWeightCount = convOut * convIn * taps;
constexpr int64_t productWeightCount = productWidth * productWidth;

std::vector<float> halfValues(int64_t count, unsigned seed) {
    std::mt19937 random(seed);
    std::vector<float> values = sonalith::testsupport::randomValues(count, 0.3f, random);
    roundToFloat16(values);
    return values;
}

// conv(x, w) over x [1, 32, 8] with w [64, 32, 3] of `convDtype`, beside linear(v, u) over one
// row, whose fp16 weight [256, 256] the product reads in place.
std::shared_ptr<Model> widenedWeightModel(const std::filesystem::path& path, const std::string& convDtype) {
    ModelBundleBuilder b;
    using Blob = ModelBundleBuilder::BlobStorage;
    b.input("x", "fp32", {1, convIn, frames})
        .input("v", "fp32", {1, productWidth})
        .constFloats("w", convDtype, {convOut, convIn, taps}, halfValues(convWeightCount, 3), Blob::weightFile)
        .constFloats("u", "fp16", {productWidth, productWidth}, halfValues(productWeightCount, 5), Blob::weightFile)
        .op("conv", {{"x", "x"}, {"weight", "w"}, {"strides", b.ints({1})}, {"pad_type", b.string("same")},
                     {"dilations", b.ints({1})}, {"groups", b.intScalar(1)}},
            {{"y", "fp32", {1, convOut, frames}}})
        .op("linear", {{"x", "v"}, {"weight", "u"}}, {{"z", "fp32", {1, productWidth}}})
        .output("y")
        .output("z");
    return Model::load(b.write(path));
}

DictionaryFeatureProvider widenedWeightInputs() {
    MultiArray x({1, convIn, frames}, MultiArrayDataType::Float32);
    MultiArray v({1, productWidth}, MultiArrayDataType::Float32);
    std::mt19937 random(8);
    for (int64_t i = 0; i < x.count(); ++i) x.setValue(i, std::uniform_real_distribution<float>(-1, 1)(random));
    for (int64_t i = 0; i < v.count(); ++i) v.setValue(i, std::uniform_real_distribution<float>(-1, 1)(random));
    return DictionaryFeatureProvider({{"x", x}, {"v", v}});
}

TEST(WeightWideningTest, loadHoldsTheConvolutionWeightWidenedAndTheProductWeightAsStored) {
    TemporaryDirectory directory;
    const int64_t before = tensorBytesInUse();
    const auto model = widenedWeightModel(directory.path() / "half.mlmodelc", "fp16");
    const int64_t held = tensorBytesInUse() - before;
    const int64_t convWidened = convWeightCount * static_cast<int64_t>(sizeof(float));
    const int64_t productWidened = productWeightCount * static_cast<int64_t>(sizeof(float));
    EXPECT_GE(held, convWidened);
    EXPECT_LT(held, convWidened + productWidened / 2) << "the product's weight was widened too";
}

TEST(WeightWideningTest, convolutionWidenedAtLoadGivesTheFp32WeightsValues) {
    TemporaryDirectory directory;
    const auto half = widenedWeightModel(directory.path() / "half.mlmodelc", "fp16");
    const auto full = widenedWeightModel(directory.path() / "full.mlmodelc", "fp32");
    const DictionaryFeatureProvider inputs = widenedWeightInputs();
    const MultiArray expected = *full->prediction(inputs).multiArray("y");
    const MultiArray actual = *half->prediction(inputs).multiArray("y");
    ASSERT_EQ(actual.shape(), expected.shape());
    for (int64_t i = 0; i < expected.count(); ++i) ASSERT_EQ(actual[i], expected[i]) << "at " << i;
}

}  // namespace
