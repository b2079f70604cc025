/*
 * Tests batch prediction against a one-op model that doubles a two-element input, built into a
 * temporary bundle for each test. `predictions` should return one result per example in batch
 * order, and return nothing for an empty batch. A failing example fails the whole batch, and the
 * error raised is the one from the earliest failing example in batch order, even though examples
 * run concurrently. `forEachConcurrently` should run each index exactly once and pass a task's
 * exception on to its caller.
 */
#include "Platform/ModelRuntime/BatchPrediction.hpp"

#include "Platform/ModelRuntime/Model.hpp"
#include "Platform/ModelRuntime/ModelError.hpp"
#include "Support/ModelBundleBuilder.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

namespace sonalith::ml {
namespace {

using sonalith::testsupport::ModelBundleBuilder;
using sonalith::testsupport::TemporaryDirectory;

// y = 2x over [1, 2].
std::shared_ptr<Model> doublingModel(const TemporaryDirectory& directory) {
    // The bundle is written inside the caller's directory, which each test keeps alive for its
    // whole body.
    ModelBundleBuilder builder;
    // The mul op binds its x to the model input and its y to the scalar 2; its output y, fp32 [1,
    // 2], becomes the model output.
    builder.input("x", "fp32", {1, 2})
        .op("mul", {{"x", "x"}, {"y", builder.floatScalar(2.0F)}}, {{"y", "fp32", {1, 2}}})
        .output("y");
    return Model::load(builder.write(directory.path() / "double.mlmodelc"));
}

// Builds the single input x as a float [1, 2] array holding the two given values.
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
    // The providers are passed by address, so a, b and c must live until the call returns.
    const auto results = predictions(*model, ArrayBatchProvider({&a, &b, &c}));
    ASSERT_EQ(results.size(), 3U);
    // Each pair is doubled: (1, 2) gives (2, 4), (-3, 0.5) gives (-6, 1) and (0, 7) gives (0, 14).
    const std::vector<std::pair<double, double>> expected{{2, 4}, {-6, 1}, {0, 14}};
    for (size_t i = 0; i < results.size(); ++i) {
        const MultiArray& y = *results[i].multiArray("y");
        // Exact equality holds because doubling a float loses no bits.
        EXPECT_EQ(y[0], expected[i].first) << i;
        EXPECT_EQ(y[1], expected[i].second) << i;
    }
    EXPECT_TRUE(predictions(*model, ArrayBatchProvider()).empty());
}

TEST(BatchPrediction, aFailingExampleFailsTheBatch) {
    TemporaryDirectory directory;
    const auto model = doublingModel(directory);
    // `missing` is default-constructed and so has no x feature, which makes its prediction fail.
    const DictionaryFeatureProvider good = pair(1, 1), missing;
    EXPECT_THROW((void)predictions(*model, ArrayBatchProvider({&good, &missing})), ModelError);
}

TEST(BatchPrediction, theFirstFailingExampleInBatchOrderIsThrown) {
    // Examples run side by side, so the later failure may well happen first.
    TemporaryDirectory directory;
    const auto model = doublingModel(directory);
    MultiArray wide({1, 3}, MultiArrayDataType::Float32);
    // The misshapen example is at index 1 and the missing one at index 3; both fail, but only
    // index 1's error may be reported.
    const DictionaryFeatureProvider good = pair(1, 1), misshapen({{"x", wide}}), missing;
    // Repeated runs give varied thread timing a chance to let index 3 fail first.
    for (int run = 0; run < 20; ++run) {
        try {
            (void)predictions(*model, ArrayBatchProvider({&good, &misshapen, &good, &missing}));
            FAIL() << "the batch succeeded";
        } catch (const ModelError& error) {
            EXPECT_STREQ(error.what(), "input \"x\" has shape [1, 3], expected [1, 2]");
        }
    }
}

TEST(BatchPrediction, concurrentTasksRunOnceEachAndPassOnAFailure) {
    TemporaryDirectory directory;
    const auto model = doublingModel(directory);
    // Atomic counters because tasks increment them from different threads; any count other than 1
    // means a task was skipped or repeated.
    std::vector<std::atomic<int>> runs(64);
    // Each task writes only its own slot, so plain doubles are enough.
    std::vector<double> doubled(64);
    forEachConcurrently(64, [&](int64_t i) {
        ++runs[static_cast<size_t>(i)];
        const DictionaryFeatureProvider inputs = pair(static_cast<float>(i), 0);
        doubled[static_cast<size_t>(i)] = (*model->prediction(inputs).multiArray("y"))[0];
    });
    for (size_t i = 0; i < runs.size(); ++i) {
        EXPECT_EQ(runs[i].load(), 1) << i;
        EXPECT_EQ(doubled[i], 2.0 * static_cast<double>(i)) << i;
    }
    // Only task 5 throws; its runtime_error must come out of forEachConcurrently rather than being
    // swallowed.
    EXPECT_THROW(forEachConcurrently(8, [](int64_t i) { if (i == 5) throw std::runtime_error("task 5"); }),
                 std::runtime_error);
}

}  // namespace
}  // namespace sonalith::ml
