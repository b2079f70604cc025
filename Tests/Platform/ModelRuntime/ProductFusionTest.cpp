// The executor folds the elementwise ops that alone read a linear op's output into its product.
// Each chain runs twice: as written (folded), and with every intermediate value also returned,
// which keeps each op a step of its own; both must give the same values.
#include "Platform/ModelRuntime/Float16.hpp"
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

// Checks that folding elementwise stages into a linear or matmul product leaves every output value
// unchanged, and that a linear op's bias is added exactly once. FusionChainWriter turns one
// FusionChainCase into a model bundle in two variants: one returns only y, and the other also
// returns every v<i>. The parameterised test loads both variants and compares their y element by
// element with exact equality. The matmul test builds its two variants inline in the same way,
// returning the product itself to keep the steps apart. The bias test checks a single linear op
// against a double-precision sum over the stored weights.
enum class FusedStage { silu, half, residual, residualMadeAfter, broadcastResidual };

// One chain. x is [1, rows, inputs] and the weight is [outputs, inputs]. dtype is the storage type
// of the inputs, the constants and every value; "fp16" gives Float16 inputs and anything else
// gives Float32. The stages run in list order after the linear op, and an empty list leaves the
// linear op alone.
struct FusionChainCase {
    const char* name;
    int64_t rows, inputs, outputs;
    const char* dtype;
    bool hasBias;
    std::vector<FusedStage> stages;
};

// Lets gtest print a failing parameter as its case name rather than as raw bytes.
void PrintTo(const FusionChainCase& c, std::ostream* os) { *os << c.name; }

// x [1, rows, inputs] through linear and then the stages; every intermediate value is named
// "v<i>" and the chain's end is returned as "y". With `returnsIntermediates`, each v<i> is
// returned too.
class FusionChainWriter {
public:
    // Keeps the case by reference, so the case must outlive the writer; each test builds, loads
    // and discards the writer within one expression.
    FusionChainWriter(const FusionChainCase& c, bool returnsIntermediates) : c_(c), returnsIntermediates_(returnsIntermediates) {}

    // Every writer seeds its engine with 5 and draws the weight before the bias, so both variants
    // get identical constants, and any difference in y comes from how the chain runs. For
    // siluResidual: v0 = linear, v1 = silu(v0), v2 = v1 * half, v3 = r + v2 and y = identity(v3).
    // The stepwise bundle also returns v0 to v3.
    std::shared_ptr<Model> load(const std::filesystem::path& path) {
        std::mt19937 random(5);
        const std::string t = c_.dtype;
        // All three inputs are declared for every case, even when no stage reads r or r1, so both
        // variants and the test share one input list.
        b_.input("x", t, {1, c_.rows, c_.inputs}).input("r", t, {1, c_.rows, c_.outputs}).input("r1", t, {1, 1, c_.outputs});
        b_.constFloats("w", t, {c_.outputs, c_.inputs}, sonalith::testsupport::randomValues(c_.outputs * c_.inputs, 0.3f, random),
                       ModelBundleBuilder::BlobStorage::weightFile);
        std::vector<std::pair<std::string, std::string>> arguments{{"x", "x"}, {"weight", "w"}};
        if (c_.hasBias) {
            b_.constFloats("b", t, {c_.outputs}, sonalith::testsupport::randomValues(c_.outputs, 0.5f, random));
            arguments.emplace_back("bias", "b");
        }
        // Scalar constants of shape {}, used by the half and residualMadeAfter stages and declared
        // whether or not a stage reads them.
        b_.constFloats("half", t, {}, {0.5f}).constFloats("two", t, {}, {2.0f});
        b_.op("linear", arguments, {{"v0", t, rowsShape()}});
        for (size_t i = 0; i < c_.stages.size(); ++i) addStage(c_.stages[i], "v" + std::to_string(i), "v" + std::to_string(i + 1));
        // y is a copy of the last v<i>, so with no stages it copies v0 and the linear op is the
        // whole chain.
        b_.op("identity", {{"x", last()}}, {{"y", t, rowsShape()}});
        b_.output("y");
        // Runs only when returnsIntermediates_ is set, and returns v0 through v<stage count>,
        // which is one more name than there are stages.
        for (size_t i = 0; returnsIntermediates_ && i <= c_.stages.size(); ++i) b_.output("v" + std::to_string(i));
        return Model::load(b_.write(path));
    }

private:
    std::vector<int64_t> rowsShape() const { return {1, c_.rows, c_.outputs}; }
    // Name of the chain's last value: v0 with no stages, v3 with three.
    std::string last() const { return "v" + std::to_string(c_.stages.size()); }

    void addStage(FusedStage stage, const std::string& in, const std::string& out) {
        const std::string t = c_.dtype;
        switch (stage) {
        case FusedStage::silu: b_.op("silu", {{"x", in}}, {{out, t, rowsShape()}}); break;
        case FusedStage::half: b_.op("mul", {{"x", in}, {"y", "half"}}, {{out, t, rowsShape()}}); break;
        // The residual input is the add's first operand and the chain value its second, the
        // reverse of the broadcast stage.
        case FusedStage::residual: b_.op("add", {{"x", "r"}, {"y", in}}, {{out, t, rowsShape()}}); break;
        // r1 is [1, 1, outputs], so the add broadcasts its single row over all rows.
        case FusedStage::broadcastResidual: b_.op("add", {{"x", in}, {"y", "r1"}}, {{out, t, rowsShape()}}); break;
        case FusedStage::residualMadeAfter:
            // The residual is made after the product, so the product cannot add it.
            b_.op("mul", {{"x", "r"}, {"y", "two"}}, {{out + "_r", t, rowsShape()}});
            // The helper value is named after the stage's output plus "_r", for example "v2_r" for
            // a stage that writes v2, so it cannot clash with any v<i>.
            b_.op("add", {{"x", in}, {"y", out + "_r"}}, {{out, t, rowsShape()}});
            break;
        }
    }

    const FusionChainCase& c_;
    bool returnsIntermediates_;
    // Collects every declaration made by load and addStage until write turns them into a bundle.
    ModelBundleBuilder b_;
};

// Fills the array from the given seed, so the values repeat across runs. Each input gets its own
// seed so that x, r and r1 differ. The element type follows the case's dtype and so matches the
// declared input type.
MultiArray randomFusionInput(std::vector<int64_t> shape, const std::string& dtype, unsigned seed) {
    MultiArray array(std::move(shape), dtype == "fp16" ? MultiArrayDataType::Float16 : MultiArrayDataType::Float32);
    std::mt19937 random(seed);
    const std::vector<float> values = sonalith::testsupport::randomValues(array.count(), 1.0f, random);
    for (int64_t i = 0; i < array.count(); ++i) array.setValue(i, values[static_cast<size_t>(i)]);
    return array;
}

class ProductFusionTest : public ::testing::TestWithParam<FusionChainCase> {
protected:
    TemporaryDirectory directory;
};

// Uses exact equality rather than a tolerance, because a folded stage must round just as its
// separate op does.
TEST_P(ProductFusionTest, foldedChainGivesTheValuesOfItsOps) {
    const FusionChainCase& c = GetParam();
    // Both bundles go into one temporary directory under different names.
    const auto folded = FusionChainWriter(c, false).load(directory.path() / "folded.mlmodelc");
    const auto stepwise = FusionChainWriter(c, true).load(directory.path() / "stepwise.mlmodelc");
    const DictionaryFeatureProvider inputs({{"x", randomFusionInput({1, c.rows, c.inputs}, c.dtype, 1)},
                                            {"r", randomFusionInput({1, c.rows, c.outputs}, c.dtype, 2)},
                                            {"r1", randomFusionInput({1, 1, c.outputs}, c.dtype, 3)}});
    const MultiArray expected = *stepwise->prediction(inputs).multiArray("y");
    const MultiArray actual = *folded->prediction(inputs).multiArray("y");
    ASSERT_EQ(actual.shape(), expected.shape());
    for (int64_t i = 0; i < expected.count(); ++i) ASSERT_EQ(actual[i], expected[i]) << "at " << i;
}

// Shared by most cases: linear, then silu, a multiply by 0.5 and a residual add.
const std::vector<FusedStage> siluResidual{FusedStage::silu, FusedStage::half, FusedStage::residual};

// The cases vary sizes and types (one row, 79 rows without bias, 1100-deep inputs, fp32 weights,
// products large enough to split across the pool), and the last three vary only the stages. The
// final lambda names each generated test after its case.
INSTANTIATE_TEST_SUITE_P(
    Chains, ProductFusionTest,
    ::testing::Values(FusionChainCase{"biasOnly", 96, 64, 48, "fp16", true, {}},
                      FusionChainCase{"biasSilu", 96, 64, 48, "fp16", true, {FusedStage::silu}},
                      FusionChainCase{"biasSiluHalfResidual", 96, 64, 48, "fp16", true, siluResidual},
                      FusionChainCase{"halfResidual", 96, 64, 48, "fp16", true, {FusedStage::half, FusedStage::residual}},
                      FusionChainCase{"oddSizesManyRows", 131, 1100, 45, "fp16", true, siluResidual},
                      FusionChainCase{"oneRow", 1, 70, 37, "fp16", true, siluResidual},
                      FusionChainCase{"rowsBelowThePanels", 79, 70, 37, "fp16", false, siluResidual},
                      FusionChainCase{"fp32Weights", 96, 70, 37, "fp32", true, siluResidual},
                      // Large enough to be split across the pool: by columns, and (fp32, taller
                      // than wide) by rows.
                      FusionChainCase{"columnPartsAcrossThePool", 188, 256, 1040, "fp16", true, siluResidual},
                      FusionChainCase{"rowPartsAcrossThePool", 600, 512, 72, "fp32", true, siluResidual},
                      FusionChainCase{"residualMadeAfterTheProduct", 96, 64, 48, "fp16", true, {FusedStage::silu, FusedStage::residualMadeAfter}},
                      FusionChainCase{"broadcastResidual", 96, 64, 48, "fp16", true, {FusedStage::silu, FusedStage::broadcastResidual}},
                      FusionChainCase{"twoResidualsInARow", 96, 64, 48, "fp16", true, {FusedStage::residual, FusedStage::residual}}),
    [](const ::testing::TestParamInfo<FusionChainCase>& info) { return std::string(info.param.name); });

// A float matmul folds the stages after it short of a residual add (an attention's scale of its
// scores), with every stage rounded as its own op would round it: the same values as the ops run
// one by one (which returning the product's output forces), for fp16 with a scale that is not a
// power of two, batched across the pool and single.
struct MatmulChainCase {
    const char* name;
    const char* dtype;
    // Leading dims placed before [rows, depth] or [rows, rows]; {1, 1} leaves a single product.
    std::vector<int64_t> batch;
    // Multiplies the scores; 0.3 is not a power of two, so in fp16 the scaling itself rounds.
    float scale;
    // When set, r is added after the scale, and the result must still match the stepwise run.
    bool addsAfterwards;
};

// Each case writes both variants into its own directory; also returning v0 is what forces the
// stepwise run.
TEST(MatmulFusionTest, foldedStagesGiveTheValuesOfTheirOps) {
    const std::vector<MatmulChainCase> cases{
        {"scaledScoresHalf", "fp16", {1, 8}, 0.3f, false},
        {"scaledScoresFloat", "fp32", {1, 8}, 0.125f, false},
        {"singleProduct", "fp16", {1, 1}, 0.3f, false},
        {"scaleThenAddStaysAnOp", "fp16", {1, 8}, 0.3f, true},
    };
    for (const MatmulChainCase& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryDirectory directory;
        const std::string t = c.dtype;
        const int64_t rows = 40, depth = 24;
        // With batch {1, 8}, q and k are [1, 8, 40, 24] and the scores are [1, 8, 40, 40].
        std::vector<int64_t> left = c.batch, scores = c.batch;
        left.insert(left.end(), {rows, depth});
        scores.insert(scores.end(), {rows, rows});
        const auto write = [&](bool returnsProduct) {
            ModelBundleBuilder b;
            b.input("q", t, left).input("k", t, left).input("r", t, scores);
            b.constFloats("s", t, {}, {c.scale});
            // q times k transposed: [..., 40, 24] by [..., 24, 40] gives the [..., 40, 40] scores.
            b.op("matmul", {{"x", "q"}, {"y", "k"}, {"transpose_x", b.boolScalar(false)}, {"transpose_y", b.boolScalar(true)}},
                 {{"v0", t, scores}});
            b.op("mul", {{"x", "v0"}, {"y", "s"}}, {{"v1", t, scores}});
            std::string end = "v1";
            if (c.addsAfterwards) {
                b.op("add", {{"x", "v1"}, {"y", "r"}}, {{"v2", t, scores}});
                end = "v2";
            }
            b.op("identity", {{"x", end}}, {{"y", t, scores}});
            b.output("y");
            if (returnsProduct) b.output("v0");
            // Different file names let both variants sit in the same directory.
            return Model::load(b.write(directory.path() / (returnsProduct ? "stepwise.mlmodelc" : "folded.mlmodelc")));
        };
        const DictionaryFeatureProvider inputs({{"q", randomFusionInput(left, t, 1)},
                                                {"k", randomFusionInput(left, t, 2)},
                                                {"r", randomFusionInput(scores, t, 3)}});
        // The stepwise model's y is the reference.
        const MultiArray expected = *write(true)->prediction(inputs).multiArray("y");
        const MultiArray actual = *write(false)->prediction(inputs).multiArray("y");
        ASSERT_EQ(actual.shape(), expected.shape());
        for (int64_t i = 0; i < expected.count(); ++i) ASSERT_EQ(actual[i], expected[i]) << "at " << i;
    }
}

// A linear op's bias is where every row's sums start, whichever kernel runs the product: added
// once (not once per chunk of a deep product) and at its own column in every part of a product
// split across the pool. The reference is summed in double from the stored weights.
struct BiasCase {
    const char* name;
    int64_t rows, inputs, outputs;
    // "fp16" or "fp32"; only the weight takes this type, while x, the bias and y stay fp32.
    const char* weightType;
};

TEST(LinearBiasTest, biasIsAddedOnceAtItsColumnInEveryKernel) {
    const std::vector<BiasCase> cases{
        {"panels", 96, 64, 48, "fp16"},
        {"panelsOverSeveralChunks", 96, 1100, 45, "fp16"},
        {"panelsInColumnParts", 188, 256, 1040, "fp16"},
        {"rowsBelowThePanels", 7, 70, 37, "fp16"},
        {"fp32Weights", 96, 70, 37, "fp32"},
        {"fp32RowParts", 600, 512, 72, "fp32"},
    };
    for (const BiasCase& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryDirectory directory;
        std::mt19937 random(11);
        std::vector<float> weight = sonalith::testsupport::randomValues(c.outputs * c.inputs, 0.3f, random);
        // Stored fp16 weights are rounded, so the reference copy goes through the same conversion
        // and the double sum uses exactly the stored values.
        if (std::string(c.weightType) == "fp16") {
            for (float& value : weight) value = float16ToFloat(floatToFloat16(value));
        }
        std::vector<float> bias(static_cast<size_t>(c.outputs));
        // Gives values from 3 to 15, repeating every 13 columns; for example, column 15 gets 3 + 2
        // = 5. A bias counted twice or placed at the wrong column is off by at least several
        // units, far beyond the tolerance.
        for (size_t j = 0; j < bias.size(); ++j) bias[j] = 3.0f + static_cast<float>(j % 13);
        ModelBundleBuilder builder;
        // x has no batch dim here: [rows, inputs] gives y of [rows, outputs].
        builder.input("x", "fp32", {c.rows, c.inputs})
            .constFloats("w", c.weightType, {c.outputs, c.inputs}, weight, ModelBundleBuilder::BlobStorage::weightFile)
            .constFloats("b", "fp32", {c.outputs}, bias)
            .op("linear", {{"x", "x"}, {"weight", "w"}, {"bias", "b"}}, {{"y", "fp32", {c.rows, c.outputs}}})
            .output("y");
        const auto model = Model::load(builder.write(directory.path() / "bias.mlmodelc"));
        const MultiArray x = randomFusionInput({c.rows, c.inputs}, "fp32", 4);
        const MultiArray y = *model->prediction(DictionaryFeatureProvider({{"x", x}})).multiArray("y");
        for (int64_t i = 0; i < c.rows; ++i) {
            for (int64_t j = 0; j < c.outputs; ++j) {
                double sum = bias[static_cast<size_t>(j)];
                // magnitude adds up the absolute bias and every absolute term, so the tolerance
                // scales with what was summed rather than with a result that may have cancelled.
                double magnitude = std::fabs(sum);
                for (int64_t q = 0; q < c.inputs; ++q) {
                    const double term = x[i * c.inputs + q] * weight[static_cast<size_t>(j * c.inputs + q)];
                    sum += term;
                    magnitude += std::fabs(term);
                }
                // Relative tolerance: a magnitude of 20 allows an error of 2e-4.
                ASSERT_NEAR(y[i * c.outputs + j], sum, 1e-5 * magnitude) << "row " << i << " column " << j;
            }
        }
    }
}

}  // namespace
