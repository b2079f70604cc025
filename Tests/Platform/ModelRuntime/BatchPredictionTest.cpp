#include "Platform/ModelRuntime/BatchPrediction.hpp"

#include "Platform/ModelRuntime/Model.hpp"
#include "Platform/ModelRuntime/ModelError.hpp"
#include "Support/ModelBundleBuilder.hpp"

#include <gtest/gtest.h>

namespace sonalith::ml {
namespace {

using sonalith::testsupport::ModelBundleBuilder;
using sonalith::testsupport::TemporaryDirectory;

// y = 2x over [1, 2].
std::shared_ptr<Model> doublingModel(const TemporaryDirectory& directory) {
    ModelBundleBuilder builder;
    builder.input("x", "fp32", {1, 2})
        .op("mul", {{"x", "x"}, {"y", builder.floatScalar(2.0F)}}, {{"y", "fp32", {1, 2}}})
        .output("y");
    return Model::load(builder.write(directory.path() / "double.mlmodelc"));
}

DictionaryFeatureProvider pair(float first, float second) {
    MultiArray x({1, 2}, MultiArrayDataType::Float32);
    x.setValue(0, first);
    x.setValue(1, second);
    return DictionaryFeatureProvider({{"x", x}});
}

TEST(BatchPrediction, predictsEveryExampleInOrder) {
    TemporaryDirectory directory;
    const auto model = doublingModel(directory);
    const DictionaryFeatureProvider a = pair(1, 2), b = pair(-3, 0.5F), c = pair(0, 7);
    const auto results = predictions(*model, ArrayBatchProvider({&a, &b, &c}));
    ASSERT_EQ(results.size(), 3U);
    const std::vector<std::pair<double, double>> expected{{2, 4}, {-6, 1}, {0, 14}};
    for (size_t i = 0; i < results.size(); ++i) {
        const MultiArray& y = *results[i].multiArray("y");
        EXPECT_EQ(y[0], expected[i].first) << i;
        EXPECT_EQ(y[1], expected[i].second) << i;
    }
    EXPECT_TRUE(predictions(*model, ArrayBatchProvider()).empty());
}

TEST(BatchPrediction, aFailingExampleFailsTheBatch) {
    TemporaryDirectory directory;
    const auto model = doublingModel(directory);
    const DictionaryFeatureProvider good = pair(1, 1), missing;
    EXPECT_THROW((void)predictions(*model, ArrayBatchProvider({&good, &missing})), ModelError);
}

}  // namespace
}  // namespace sonalith::ml
