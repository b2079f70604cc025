/*
 * Checks PLDATransform against generated matmul models whose projection is known for every output:
 * rho[k] = e[2k] + 2·e[2k+1]. The tests cover row order across batches of at most 32, the
 * single-row overload and phi parameters. They also cover empty input, length checks that fail
 * before any prediction, a warm-up failure that is only logged, a model without a rho output,
 * cancellation, and the cosine score between two rho vectors.
 */
#include "Sonalith/Diarizer/Offline/Extraction/PLDATransform.hpp"

#include "Platform/ModelRuntime/Model.hpp"
#include "Sonalith/Diarizer/Offline/Core/OfflineDiarizationError.hpp"
#include "Sonalith/Shared/CancellationError.hpp"
#include "Support/LogRecorder.hpp"
#include "Support/ModelBundleBuilder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace sonalith {
namespace {

using ::testing::ElementsAre;
using ::testing::StrEq;
using ::testing::ThrowsMessage;
using testsupport::ModelBundleBuilder;
using testsupport::TemporaryDirectory;

// rho[k] = embedding[2k] + 2 · embedding[2k + 1]: a projection whose every output is known.
std::vector<float> projectionWeights() {
    // Row-major 256 × 128 matrix, so the entry for input r and output k sits at r·128 + k.
    // Example: k = 3 sets index 6·128 + 3 to 1 and index 7·128 + 3 to 2.
    std::vector<float> weights(256 * 128, 0.0F);
    for (int k = 0; k < 128; ++k) {
        weights[static_cast<size_t>(2 * k * 128 + k)] = 1.0F;
        weights[static_cast<size_t>((2 * k + 1) * 128 + k)] = 2.0F;
    }
    return weights;
}

// `batch` -1 takes 1 to 32 rows; a fixed batch refuses every other count.
std::shared_ptr<ml::Model> pldaModel(const TemporaryDirectory& folder, int64_t batch = -1) {
    ModelBundleBuilder builder;
    // A batch of -1 declares a dynamic first dimension, bounded to 1–32 rows by the range. A
    // positive batch fixes the shape, so any other row count fails prediction.
    builder.input("embeddings", "fp32", {batch, 256});
    if (batch < 0) builder.inputRange("embeddings", {{1, 32}, {256, 256}});
    builder.constFloats("w", "fp32", {256, 128}, projectionWeights(), ModelBundleBuilder::BlobStorage::weightFile)
        .op("matmul", {{"x", "embeddings"}, {"y", "w"}, {"transpose_x", builder.boolScalar(false)},
                       {"transpose_y", builder.boolScalar(false)}},
            {{"rho", "fp32", {batch, 128}}})
        .output("rho");
    return ml::Model::load(builder.write(folder.path() / "PldaRho.mlmodelc"));
}

std::vector<float> embeddingOf(float seed) {
    std::vector<float> embedding(256);
    // The seed plus a repeating pattern over seven steps. Seed 1 gives 1.00, 1.01, … 1.06, 1.00,
    // so neighbouring pairs differ and a wrong column pairing would show.
    for (size_t i = 0; i < embedding.size(); ++i) embedding[i] = seed + 0.01F * static_cast<float>(i % 7);
    return embedding;
}

std::vector<double> expectedRho(const std::vector<float>& embedding) {
    std::vector<double> rho(128);
    // Computed in float and then widened to double; the 1e-4 tolerance below absorbs the gap.
    for (size_t k = 0; k < rho.size(); ++k) rho[k] = embedding[2 * k] + 2.0F * embedding[2 * k + 1];
    return rho;
}

void expectElementsNear(const std::vector<double>& actual, const std::vector<double>& expected) {
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t k = 0; k < actual.size(); ++k) EXPECT_NEAR(actual[k], expected[k], 1e-4) << "at " << k;
}

TEST(PLDATransform, projectsEveryRowInOrderAcrossBatches) {
    TemporaryDirectory folder;
    const PLDATransform transform(pldaModel(folder), {0.5, 2.0});
    std::vector<std::vector<float>> embeddings;
    for (int i = 0; i < 70; ++i) embeddings.push_back(embeddingOf(static_cast<float>(i)));
    // 70 rows go as 32, 32 and 6.
    const auto rho = transform.transform(embeddings);
    ASSERT_EQ(rho.size(), 70U);
    // The checked indices sit on both sides of each batch edge (31/32, 63/64) and at the last row
    // of the 6-row tail.
    for (size_t i : {0U, 31U, 32U, 63U, 64U, 69U}) expectElementsNear(rho[i], expectedRho(embeddings[i]));
    expectElementsNear(transform.transform(embeddings[5]), expectedRho(embeddings[5]));
    EXPECT_THAT(transform.phiParameters(), ElementsAre(0.5, 2.0));
}

TEST(PLDATransform, emptyInputPredictsNothing) {
    TemporaryDirectory folder;
    testing::LogRecorder log("OfflinePLDA");
    // A model that refuses every batch shows that nothing, not even the warm-up, ran.
    const PLDATransform transform(pldaModel(folder, 7), {});
    EXPECT_TRUE(transform.transform(std::vector<std::vector<float>>{}).empty());
    EXPECT_TRUE(log.lines().empty());
}

TEST(PLDATransform, rowsOfAnotherLengthFailBeforeAnyPrediction) {
    TemporaryDirectory folder;
    testing::LogRecorder log("OfflinePLDA");
    const PLDATransform transform(pldaModel(folder, 7), {});
    // Only the middle row has the wrong length. The error must be raised before any prediction, so
    // the model that accepts only 7 rows never runs and nothing is logged.
    const std::vector<std::vector<float>> rows{embeddingOf(1), std::vector<float>(255, 0.0F), embeddingOf(2)};
    EXPECT_THAT([&] { (void)transform.transform(rows); },
                ThrowsMessage<OfflineDiarizationError>(
                    StrEq("Invalid configuration: Expected 256-dim embeddings, got 255")));
    // The single-row overload checks length too; its message says "embedding" in the singular.
    EXPECT_THAT([&] { (void)transform.transform(std::vector<float>(3, 0.0F)); },
                ThrowsMessage<OfflineDiarizationError>(StrEq("Invalid configuration: Expected 256-dim embedding, got 3")));
    EXPECT_TRUE(log.lines().empty());
}

TEST(PLDATransform, aFailingWarmupIsOnlyLogged) {
    TemporaryDirectory folder;
    testing::LogRecorder log("OfflinePLDA");
    // The model takes exactly two rows, so the one-row warm-up fails and the batch still runs.
    const PLDATransform transform(pldaModel(folder, 2), {});
    const auto rho = transform.transform({embeddingOf(3), embeddingOf(4)});
    ASSERT_EQ(rho.size(), 2U);
    expectElementsNear(rho[1], expectedRho(embeddingOf(4)));
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_THAT(lines[0], ::testing::StartsWith("DEBUG PLDA warmup skipped due to error: "));
}

TEST(PLDATransform, missingRhoOutputAndCancellation) {
    TemporaryDirectory folder;
    ModelBundleBuilder builder;
    builder.input("embeddings", "fp32", {-1, 256})
        .inputRange("embeddings", {{1, 32}, {256, 256}})
        .op("relu", {{"x", "embeddings"}}, {{"projection", "fp32", {-1, 256}}})
        .output("projection");
    // This model's only output is named "projection", so prediction succeeds but no rho output can
    // be read.
    const PLDATransform renamed(ml::Model::load(builder.write(folder.path() / "Renamed.mlmodelc")), {});
    EXPECT_THAT([&] { (void)renamed.transform({embeddingOf(1)}); },
                ThrowsMessage<OfflineDiarizationError>(StrEq("Processing failed: PldaRho model did not produce rho output")));

    const PLDATransform transform(pldaModel(folder), {});
    std::stop_source stop;
    // The stop is requested before the call, so transform must throw CancellationError rather than
    // return results.
    stop.request_stop();
    EXPECT_THROW((void)transform.transform({embeddingOf(1)}, stop.get_token()), CancellationError);
}

TEST(PLDATransform, scoreIsTheCosineOfTwoRhoVectors) {
    std::vector<double> a(128, 0.0), b(128, 0.0);
    a[0] = 3;
    a[1] = 4;
    b[1] = 2;
    EXPECT_NEAR(PLDATransform::score(a, a), 1.0, 1e-12);
    // a = (3, 4, 0, …) has length 5, and b = (0, 2, 0, …) has length 2. Their dot product is 8,
    // and 8 / (5 · 2) = 0.8.
    EXPECT_NEAR(PLDATransform::score(a, b), 0.8, 1e-12);
    // Vectors that are not 128 long, or that differ in length, and an all-zero vector all score 0,
    // even when the two inputs are identical.
    EXPECT_EQ(PLDATransform::score(std::vector<double>(64, 1.0), std::vector<double>(64, 1.0)), 0.0);
    EXPECT_EQ(PLDATransform::score(a, std::vector<double>(128, 0.0)), 0.0);
    EXPECT_EQ(PLDATransform::score(a, std::vector<double>(127, 1.0)), 0.0);
}

}  // namespace
}  // namespace sonalith
