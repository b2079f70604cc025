/*
 * Checks the lstm, gru and rnn kernels in three ways: small cases against step values worked out
 * by hand, malformed parameters against exact messages, and two larger lstm runs against each
 * other. The parameter builders return a full, valid list for each op, and replaced and withExtra
 * derive variants from those lists, so each error case breaks a single rule. The long-sequence
 * test splits one sequence in two and carries h and c across the split. The stored-half test runs
 * the same weights as fp16 and as their exact fp32 widening. Both larger tests demand agreement
 * within 1e-5.
 */
#include "Platform/ModelRuntime/KernelTestSupport.hpp"

#include "Platform/ModelRuntime/Float16.hpp"

#include <random>

namespace sonalith::ml::kerneltest {
namespace {

// Present only so that markTested runs at program start with these op names.
[[maybe_unused]] const bool tested = markTested({"lstm", "gru", "rnn"});

// Expected values come from the step formulas written out by hand in double precision:
// lstm i = σ(Wi x + Ri h + bi [+ pi c]), f likewise, z = tanh(...), c = f c + i z, o = σ(... [+ po c_new]),
// h = o tanh(c), with the 4H blocks ordered i, f, o, z. Every weight differs, so a swapped gate
// block changes the result.
const Tensor lstmInputWeights = floats({4, 1}, {1.0f, -0.5f, 0.5f, 2.0f});
const Tensor lstmRecurrentWeights = floats({4, 1}, {0.3f, 0.2f, -0.4f, 0.1f});
const Tensor lstmBias = floats({4}, {0.1f, 1.0f, 0.0f, -0.2f});
// [seq 2, batch 1, input 1] holding the inputs 1 and 2; the lstm and rnn cases share it.
const Tensor twoSteps = floats({2, 1, 1}, {1, 2});

// With hidden size 1, each gate block of weight_ih, weight_hh and bias is a single value, so entry
// k belongs to gate k in the order i, f, o, z.
std::vector<Param> lstmParams(const std::string& direction, bool isSequence) {
    return {param("x", twoSteps),
            param("initial_h", floats({1, 1}, {0.5f})),
            param("initial_c", floats({1, 1}, {-0.3f})),
            param("weight_ih", lstmInputWeights),
            param("weight_hh", lstmRecurrentWeights),
            param("bias", lstmBias),
            param("direction", text(direction)),
            param("output_sequence", scalarBool(isSequence)),
            param("recurrent_activation", text("sigmoid")),
            param("cell_activation", text("tanh")),
            param("activation", text("tanh"))};
}

// Appends the extra parameters after the standard list, for optional ones such as peephole and
// clip.
std::vector<Param> withExtra(std::vector<Param> params, std::vector<Param> extra) {
    for (Param& p : extra) params.push_back(std::move(p));
    return params;
}

// A bidirectional layer with two batch rows, three inputs and two hidden units.
std::vector<Param> bidirectionalParams(bool isSequence) {
    // x is [seq 2, batch 2, input 3]. The states are [batch 2, 2 directions times hidden 2]. Each
    // direction's weights are [8, 3] for the input and [8, 2] for the recurrence.
    return {
        param("x", floats({2, 2, 3}, {0.38f, 0.99f, -0.68f, -0.9f, 0.97f, 0.07f, -0.19f, -0.53f, 0.19f, 0.65f, -0.09f,
                                      -0.16f})),
        param("initial_h", floats({2, 4}, {-0.89f, 0.83f, -0.93f, -0.01f, 0.68f, -0.74f, 0.46f, 0.9f})),
        param("initial_c", floats({2, 4}, {0.26f, 0.58f, -0.79f, -0.13f, -0.7f, 0.69f, -0.41f, -0.09f})),
        param("weight_ih", floats({8, 3}, {0.25f, 0.48f, 0.59f, 0.88f, 0.48f, 0.84f, -0.94f, -0.07f, 0.89f, 0.3f, 0.8f,
                                           -0.77f, -0.06f, -0.51f, 0.09f, 0.15f, -0.97f, -0.57f, -0.44f, 0.83f, 0.53f,
                                           -0.68f, 0.59f, -0.72f})),
        param("weight_hh", floats({8, 2}, {0.23f, -0.75f, -1.0f, 0.74f, -0.58f, -0.57f, 0.96f, 0.74f, -0.42f, 0.92f,
                                           0.08f, 0.36f, -0.59f, 0.88f, 0.38f, 0.93f})),
        param("bias", floats({8}, {0.79f, -0.4f, -0.28f, -0.67f, -0.71f, -0.87f, -0.4f, 0.21f})),
        param("weight_ih_back", floats({8, 3}, {-0.99f, 0.36f, -0.32f, -0.38f, 0.64f, -0.04f, -0.37f, -0.04f, 0.41f,
                                                -0.89f, 0.95f, -0.95f, 0.5f, 0.69f, -0.96f, 0.58f, -0.27f, 0.16f, -0.98f,
                                                -0.91f, -0.64f, 0.91f, -0.61f, 0.51f})),
        param("weight_hh_back", floats({8, 2}, {0.86f, 0.88f, -0.31f, -0.29f, 0.05f, 0.55f, -0.78f, 0.5f, 0.59f, 0.72f,
                                                -0.93f, 0.89f, -0.82f, -0.32f, 0.22f, 0.84f})),
        param("bias_back", floats({8}, {-0.32f, 0.85f, 0.09f, -0.38f, -0.37f, -0.65f, -0.84f, -0.7f})),
        param("direction", text("bidirectional")),
        param("output_sequence", scalarBool(isSequence))};
}

// Final h per batch row, forward half first: row 0 is forward (-0.0459, 0.1328) and backward
// (-0.3297, -0.2152).
const std::vector<float> bidirectionalFinalH{-0.04585534f, 0.1327592f, -0.3297394f, -0.215196f,
                                             -0.1864476f,  0.02953911f, -0.2698574f, -0.1578263f};
const Tensor bidirectionalFinalC = floats({2, 4}, {-0.1097781f, 0.3454863f, -0.4947169f, -1.060054f, -0.6121235f,
                                                   0.08272556f, -0.8036382f, -0.5847535f});

// isResetAfter sets reset_after; hidden size 1 makes each weight a column of three one-value gate
// blocks.
std::vector<Param> gruParams(const std::string& direction, bool isResetAfter) {
    return {param("x", floats({2, 1, 1}, {1, -1})),
            param("initial_h", floats({1, 1}, {0.5f})),
            param("weight_ih", floats({3, 1}, {0.5f, 1.0f, -1.0f})),
            param("weight_hh", floats({3, 1}, {0.2f, -0.3f, 0.4f})),
            param("bias", floats({3}, {0.1f, 0.2f, 0.3f})),
            param("direction", text(direction)),
            param("output_sequence", scalarBool(true)),
            param("reset_after", scalarBool(isResetAfter))};
}

// No activation is passed, and the expected values are tanh's. Forward gives h1 = tanh(0.5 * 1 -
// 0.5 * 0.2 + 0.1) = tanh(0.5) = 0.4621, then h2 = tanh(0.5 * 2 - 0.5 * 0.4621 + 0.1) =
// tanh(0.869) = 0.7008.
std::vector<Param> rnnParams(const std::string& direction) {
    return {param("x", twoSteps),
            param("initial_h", floats({1, 1}, {0.2f})),
            param("weight_ih", floats({1, 1}, {0.5f})),
            param("weight_hh", floats({1, 1}, {-0.5f})),
            param("bias", floats({1}, {0.1f})),
            param("direction", text(direction)),
            param("output_sequence", scalarBool(true))};
}

class RecurrentKernelsTest : public ::testing::TestWithParam<KernelCase> {};

TEST_P(RecurrentKernelsTest, matchesHandComputedSteps) { expectCase(GetParam()); }

// Reverse results are stored in processing order, so the final h equals the sequence's last entry.
// The bidirectional backward half instead lines up with input time: its final h sits at step 0
// (row 0: -0.3297, -0.2152), while the forward final sits at step 1. With clip 0.5, the final cell
// is exactly the bound 0.5.
INSTANTIATE_TEST_SUITE_P(
    Lstm, RecurrentKernelsTest,
    ::testing::Values(
        KernelCase{"forwardSequence", "lstm", lstmParams("forward", true),
                   {floats({2, 1, 1}, {0.2858356f, 0.5855999f}), floats({1, 1}, {0.5855999f}),
                    floats({1, 1}, {1.178963f})},
                   17, 1e-5f},
        KernelCase{"forwardLastStepOnly", "lstm", lstmParams("forward", false),
                   {floats({1, 1, 1}, {0.5855999f}), floats({1, 1}, {0.5855999f}), floats({1, 1}, {1.178963f})},
                   17, 1e-5f},
        KernelCase{"reverseWritesInProcessingOrder", "lstm", lstmParams("reverse", true),
                   {floats({2, 1, 1}, {0.4367256f, 0.486813f}), floats({1, 1}, {0.486813f}),
                    floats({1, 1}, {1.215897f})},
                   17, 1e-5f},
        KernelCase{"peepholeUsesNewCellForOutputAndClipBoundsCell", "lstm",
                   withExtra(lstmParams("forward", true),
                             {param("peephole", floats({3}, {0.5f, -0.5f, 1.0f})), param("clip", scalar(0.5f))}),
                   {floats({2, 1, 1}, {0.318849f, 0.3686666f}), floats({1, 1}, {0.3686666f}), floats({1, 1}, {0.5f})},
                   17, 1e-5f},
        KernelCase{"bidirectionalBackwardAlignedToInputTime", "lstm", bidirectionalParams(true),
                   {floats({2, 2, 4}, {0.2098226f, 0.1891642f, -0.3297394f, -0.215196f, -0.06034493f, 0.03967704f,
                                       -0.2698574f, -0.1578263f, -0.04585534f, 0.1327592f, -0.05540404f, -0.2480554f,
                                       -0.1864476f, 0.02953911f, -0.4705054f, 0.1547941f}),
                    floats({2, 4}, bidirectionalFinalH), bidirectionalFinalC},
                   17, 1e-5f},
        KernelCase{"bidirectionalLastStepIsBothFinals", "lstm", bidirectionalParams(false),
                   {floats({1, 2, 4}, bidirectionalFinalH), floats({2, 4}, bidirectionalFinalH), bidirectionalFinalC},
                   17, 1e-5f}),
    caseName<KernelCase>);

// rnnReverse first processes input 2, giving tanh(1 - 0.1 + 0.1) = tanh(1) = 0.7616, then input 1,
// giving tanh(0.5 - 0.3808 + 0.1) = 0.2158. Index 0 holds the first value processed.
INSTANTIATE_TEST_SUITE_P(
    GruAndRnn, RecurrentKernelsTest,
    ::testing::Values(
        KernelCase{"gruResetBeforeProduct", "gru", gruParams("forward", false),
                   {floats({2, 1, 1}, {0.6869974f, 0.4471609f}), floats({1, 1}, {0.4471609f})}, 17, 1e-5f},
        KernelCase{"gruReverse", "gru", gruParams("reverse", false),
                   {floats({2, 1, 1}, {0.2814127f, 0.6249652f}), floats({1, 1}, {0.6249652f})}, 17, 1e-5f},
        KernelCase{"gruResetAfterProduct", "gru", gruParams("forward", true),
                   {floats({2, 1, 1}, {0.6713457f, 0.4242271f}), floats({1, 1}, {0.4242271f})}, 18, 1e-5f},
        KernelCase{"rnnForward", "rnn", rnnParams("forward"),
                   {floats({2, 1, 1}, {0.4621172f, 0.7008359f}), floats({1, 1}, {0.7008359f})}, 17, 1e-5f},
        KernelCase{"rnnReverse", "rnn", rnnParams("reverse"),
                   {floats({2, 1, 1}, {0.7615942f, 0.2157582f}), floats({1, 1}, {0.2157582f})}, 17, 1e-5f}),
    caseName<KernelCase>);

class RecurrentErrorTest : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(RecurrentErrorTest, failsWithMessage) { expectError(GetParam()); }

// One Float32 per output: lstm returns three tensors (sequence, h, c), while the gru case passes
// two.
const std::vector<DType> threeFloats{DType::Float32, DType::Float32, DType::Float32};

// Overwrites every parameter whose name matches the replacement's; if no name matches, the list
// comes back unchanged and nothing is added.
std::vector<Param> replaced(std::vector<Param> params, Param replacement) {
    for (Param& p : params) {
        if (p.name == replacement.name) p = replacement;
    }
    return params;
}

// bidirectionalStateWidth changes only the direction, so initial_h still holds 1 value where 2 are
// needed, one per direction. batchMajorInput gives x rank 2.
INSTANTIATE_TEST_SUITE_P(
    Errors, RecurrentErrorTest,
    ::testing::Values(
        ErrorCase{"unknownDirection", "lstm", replaced(lstmParams("forward", true), param("direction", text("both"))),
                  threeFloats, "op \"lstm\" (op_0): direction \"both\" is not one of forward, reverse, bidirectional"},
        ErrorCase{"unknownActivation", "lstm",
                  replaced(lstmParams("forward", true), param("cell_activation", text("gelu"))), threeFloats,
                  "op \"lstm\" (op_0): cell_activation \"gelu\" is not one of sigmoid, tanh, relu, scaled_tanh, "
                  "hard_sigmoid, linear"},
        ErrorCase{"recurrentWeightShape", "lstm",
                  replaced(lstmParams("forward", true), param("weight_hh", floats({4, 2}, {1, 2, 3, 4, 5, 6, 7, 8}))),
                  threeFloats, "op \"lstm\" (op_0): weight_hh [4, 2] must be [4, 1]"},
        ErrorCase{"inputWeightWidth", "lstm",
                  replaced(lstmParams("forward", true), param("weight_ih", floats({4, 2}, {1, 2, 3, 4, 5, 6, 7, 8}))),
                  threeFloats, "op \"lstm\" (op_0): weight_ih [4, 2] must be [4 * hidden, 1]"},
        ErrorCase{"initialStateCount", "lstm",
                  replaced(lstmParams("forward", true), param("initial_h", floats({1, 2}, {0, 0}))), threeFloats,
                  "op \"lstm\" (op_0): initial_h must hold 1 values (got shape [1, 2])"},
        ErrorCase{"bidirectionalStateWidth", "lstm",
                  replaced(lstmParams("forward", true), param("direction", text("bidirectional"))), threeFloats,
                  "op \"lstm\" (op_0): initial_h must hold 2 values (got shape [1, 1])"},
        ErrorCase{"batchMajorInput", "lstm", replaced(lstmParams("forward", true), param("x", floats({2, 1}, {1, 2}))),
                  threeFloats, "op \"lstm\" (op_0): x must be [seq, batch, input] (got shape [2, 1])"},
        ErrorCase{"gruBidirectional", "gru", gruParams("bidirectional", false), {DType::Float32, DType::Float32},
                  "op \"gru\" (op_0): direction \"bidirectional\" is not one of forward, reverse"}),
    caseName<ErrorCase>);

// initial_h and initial_c are widened to two values first, so the expected message is the missing
// backward weight rather than a state width.
TEST(LstmBidirectionalTest, missingBackwardWeightsAreNamed) {
    std::vector<Param> params = replaced(lstmParams("forward", true), param("direction", text("bidirectional")));
    params = replaced(params, param("initial_h", floats({1, 2}, {0, 0})));
    params = replaced(params, param("initial_c", floats({1, 2}, {0, 0})));
    EXPECT_EQ(errorOf("lstm", params, threeFloats), "op \"lstm\" (op_0): missing required parameter \"weight_ih_back\"");
}

// Uniform in [-range, range) from a fixed seed, so equal seeds give equal tensors on every call.
Tensor randomFloats(Shape shape, unsigned seed, float range) {
    std::mt19937 engine(seed);
    std::uniform_real_distribution<float> uniform(-range, range);
    Tensor tensor = Tensor::zeros(Storage::Float32, std::move(shape));
    for (int64_t i = 0; i < tensor.count(); ++i) tensor.f32()[i] = uniform(engine);
    return tensor;
}

// Copies steps [first, last) of the leading axis; for a [600, 64, 8] tensor each step is 512
// values. Requires 0 <= first <= last <= shape[0].
Tensor stepsOf(const Tensor& sequence, int64_t first, int64_t last) {
    const int64_t stepSize = sequence.count() / sequence.shape()[0];
    Shape shape = sequence.shape();
    shape[0] = last - first;
    std::vector<float> values(sequence.f32() + first * stepSize, sequence.f32() + last * stepSize);
    return floats(shape, values);
}

// Long enough that the input projections are computed in several blocks: running the sequence
// whole must equal running it in two halves with the state carried across, in either direction.
TEST(LstmLongSequenceTest, blockwiseProjectionMatchesSplitRuns) {
    const int64_t steps = 600, batch = 64, hidden = 16, inputs = 8;  // 256 steps of 64 x 4H per block
    const Tensor x = randomFloats({steps, batch, inputs}, 1, 1.0f);
    const std::vector<Param> weights{param("weight_ih", randomFloats({4 * hidden, inputs}, 2, 0.3f)),
                                     param("weight_hh", randomFloats({4 * hidden, hidden}, 3, 0.3f)),
                                     param("bias", randomFloats({4 * hidden}, 4, 0.3f)),
                                     param("output_sequence", scalarBool(true))};
    // Builds the full list on each call from the shared weights, so the whole and split runs use
    // identical weights.
    auto run = [&](const Tensor& input, const std::string& direction, const Tensor& h, const Tensor& c) {
        std::vector<Param> params = weights;
        params.push_back(param("x", input));
        params.push_back(param("direction", text(direction)));
        params.push_back(param("initial_h", h));
        params.push_back(param("initial_c", c));
        return runOp("lstm", params, threeFloats);
    };
    // Zero initial states of batch * hidden = 1024 values, for the whole runs and for the first
    // parts.
    const Tensor zeros = floats({batch, hidden}, std::vector<float>(batch * hidden, 0.0f));
    const int64_t half = 300;
    for (const std::string direction : {"forward", "reverse"}) {
        SCOPED_TRACE(direction);
        const bool isForward = direction == "forward";
        const std::vector<Tensor> whole = run(x, direction, zeros, zeros);
        // In reverse, the later half x[300, 600) is processed first and so is the first run. Its
        // final h and c (outputs 1 and 2) seed the second run.
        const Tensor firstPart = isForward ? stepsOf(x, 0, half) : stepsOf(x, half, steps);
        const Tensor secondPart = isForward ? stepsOf(x, half, steps) : stepsOf(x, 0, half);
        const std::vector<Tensor> first = run(firstPart, direction, zeros, zeros);
        const std::vector<Tensor> second = run(secondPart, direction, first[1], first[2]);
        // whole[0] is compared from step 0 in both directions. This holds for reverse because
        // outputs follow processing order, so whole step 0 is the output for input step 599.
        EXPECT_TRUE(tensorsMatch(stepsOf(whole[0], 0, half), first[0], 1e-5f));
        EXPECT_TRUE(tensorsMatch(stepsOf(whole[0], half, steps), second[0], 1e-5f));
        // The final states must match as well, since the second run ends where the whole run ends.
        EXPECT_TRUE(tensorsMatch(whole[1], second[1], 1e-5f));
        EXPECT_TRUE(tensorsMatch(whole[2], second[2], 1e-5f));
    }
}

// Weights kept as stored fp16 are read in place by single-row steps, through a widened copy by
// steps of a few rows, and a panel at a time by long input projections: every route must give
// what the same values held as fp32 give.
TEST(LstmStoredHalfWeightsTest, matchTheirWidenedValues) {
    const int64_t hidden = 64, inputs = 48;
    // Rounds random values to fp16 bits and builds two tensors from those bits: a half-stored
    // tensor and an fp32 tensor of their exact widening. Both routes therefore start from
    // identical numbers.
    auto halfAndWide = [](const Shape& shape, unsigned seed) {
        const Tensor values = randomFloats(shape, seed, 0.3f);
        std::vector<uint16_t> bits(static_cast<size_t>(values.count()));
        for (size_t i = 0; i < bits.size(); ++i) bits[i] = floatToFloat16(values.f32()[i]);
        Tensor half = Tensor::halfStored(shape, bits);
        std::vector<float> widened(bits.size());
        for (size_t i = 0; i < bits.size(); ++i) widened[i] = float16ToFloat(bits[i]);
        return std::pair{std::move(half), floats(shape, std::move(widened))};
    };
    const auto [inputHalf, inputWide] = halfAndWide({4 * hidden, inputs}, 5);
    const auto [recurrentHalf, recurrentWide] = halfAndWide({4 * hidden, hidden}, 6);
    // (steps, batch) pairs: one step of one row, one step of three rows, and two longer runs, so
    // that each weight-reading route runs.
    for (const auto& [steps, batch] : {std::pair<int64_t, int64_t>{1, 1}, {1, 3}, {40, 1}, {20, 4}}) {
        SCOPED_TRACE("steps " + std::to_string(steps) + ", batch " + std::to_string(batch));
        // Everything other than the weights is regenerated from fixed seeds, so both calls see the
        // same x, bias and states.
        auto run = [&](const Tensor& inputWeights, const Tensor& recurrentWeights) {
            return runOp("lstm",
                         {param("x", randomFloats({steps, batch, inputs}, 7, 1.0f)), param("weight_ih", inputWeights),
                          param("weight_hh", recurrentWeights), param("bias", randomFloats({4 * hidden}, 8, 0.3f)),
                          param("initial_h", randomFloats({batch, hidden}, 9, 1.0f)),
                          param("initial_c", randomFloats({batch, hidden}, 10, 1.0f)),
                          param("output_sequence", scalarBool(true))},
                         threeFloats);
        };
        const std::vector<Tensor> stored = run(inputHalf, recurrentHalf);
        const std::vector<Tensor> widened = run(inputWide, recurrentWide);
        // Compares every output: the sequence and both final states.
        for (size_t i = 0; i < stored.size(); ++i) EXPECT_TRUE(tensorsMatch(stored[i], widened[i], 1e-5f)) << "output " << i;
    }
}

}  // namespace
}  // namespace sonalith::ml::kerneltest
