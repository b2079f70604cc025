/*
 * Runs Model::prediction end to end on small programs that ModelBundleBuilder writes into the
 * fixture's TemporaryDirectory and Model::load reads back. The inputs come from filled(). Each
 * test compares chosen elements or exact ModelError messages, so any change to error wording
 * breaks them. The areas covered are strided, half-precision and reversed inputs, output backings
 * that alias inputs, fixed, ranged and enumerated input shapes, state kept across predictions and
 * functions, function choice, concurrent use, output independence and memory budgets. The budget
 * tests depend on tensorBytesInUse() returning to its starting value once tensors are dropped, and
 * on ScopedMemoryBudget putting the process-wide budget back afterwards.
 */
#include "Platform/ModelRuntime/Model.hpp"
#include "Platform/ModelRuntime/ModelError.hpp"
#include "Platform/ModelRuntime/Tensor.hpp"
#include "Support/ModelBundleBuilder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace sonalith::ml {
namespace {

using sonalith::testsupport::ModelBundleBuilder;
using sonalith::testsupport::TemporaryDirectory;
using ::testing::StrEq;
using ::testing::ThrowsMessage;
namespace fs = std::filesystem;

// Builds an array with the given shape, type and strides and sets logical element i to start +
// step * i. For example, filled({1, 3}, Float32, {3, 1}, 1, 1) holds 1 2 3. Padded strides such as
// {16, 1} still read back as 1 2 3, because setValue and operator[] take logical indices.
MultiArray filled(std::vector<int64_t> shape, MultiArrayDataType type, std::vector<int64_t> strides, double start, double step) {
    MultiArray array(std::move(shape), type, std::move(strides));
    for (int64_t i = 0; i < array.count(); ++i) array.setValue(i, start + step * static_cast<double>(i));
    return array;
}

// Sets the process's memory budget for one test and restores the default afterwards.
class ScopedMemoryBudget {
public:
    // The budget is process-wide, so every allocation made while this object lives is checked
    // against it, including those made inside Model::load and prediction.
    explicit ScopedMemoryBudget(int64_t bytes) { setMemoryBudgetBytes(bytes); }
    // Passing std::nullopt removes the budget. The destructor also runs when an assertion fails or
    // an exception leaves the scope, so later tests never inherit a limit.
    ~ScopedMemoryBudget() { setMemoryBudgetBytes(std::nullopt); }
    // Copying is deleted so that only one destructor resets the budget, at the end of the scope
    // that set it.
    ScopedMemoryBudget(const ScopedMemoryBudget&) = delete;
    ScopedMemoryBudget& operator=(const ScopedMemoryBudget&) = delete;
};

// Gives each test its own directory for bundles, so bundle names such as step.mlmodelc can repeat
// across tests.
class ModelPredictionTest : public ::testing::Test {
protected:
    // h_out = h_in + x (fp32 [1, 3]); sum = reduce_sum over it as an int-free fp32 scalar path.
    std::shared_ptr<Model> stepModel() {
        // Both ops read the same two inputs, so h_out = h_in + x and prod = h_in * x elementwise.
        // Tests use prod to tell whether it read h_in before or after a backing for h_out was
        // written.
        ModelBundleBuilder builder;
        builder.input("h_in", "fp32", {1, 3})
            .input("x", "fp32", {1, 3})
            .op("add", {{"x", "h_in"}, {"y", "x"}}, {{"h_out", "fp32", {1, 3}}})
            .op("mul", {{"x", "h_in"}, {"y", "x"}}, {{"prod", "fp32", {1, 3}}})
            .output("h_out")
            .output("prod");
        // The bundle lives under the fixture's directory and so stays on disk for the whole test.
        return Model::load(builder.write(directory.path() / "step.mlmodelc"));
    }

    TemporaryDirectory directory;
};

TEST_F(ModelPredictionTest, readsPaddedAndHalfInputs) {
    const auto model = stepModel();
    // With strides {16, 1}, the three values sit 1 apart inside a row padded to 16, so reading
    // must go through the strides rather than assume dense storage.
    const MultiArray padded = filled({1, 3}, MultiArrayDataType::Float32, {16, 1}, 1, 1);  // 1 2 3
    // The values 0.5, 1 and 1.5 are exact in Float16, so the sums below can use exact equality.
    const MultiArray halves = filled({1, 3}, MultiArrayDataType::Float16, {3, 1}, 0.5, 0.5);  // .5 1 1.5
    const auto outputs = model->prediction(DictionaryFeatureProvider({{"h_in", padded}, {"x", halves}}));
    const MultiArray& sum = *outputs.multiArray("h_out");
    // h_out[0] = 1 + 0.5 and h_out[2] = 3 + 1.5, which shows the half input was converted to the
    // program's fp32.
    EXPECT_EQ(sum[0], 1.5);
    EXPECT_EQ(sum[2], 4.5);
    // prod[1] = 2 * 1, taken from h_in's second element and x's second element.
    EXPECT_EQ((*outputs.multiArray("prod"))[1], 2.0);
}

TEST_F(ModelPredictionTest, outputBackingMayAliasAnInput) {
    const auto model = stepModel();
    // state is passed as input h_in and also given as the backing for h_out, so the program both
    // reads and writes the same padded storage.
    MultiArray state = filled({1, 3}, MultiArrayDataType::Float32, {16, 1}, 1, 1);  // padded, 1 2 3
    const MultiArray x = filled({1, 3}, MultiArrayDataType::Float32, {3, 1}, 10, 0);
    PredictionOptions options;
    // The emplaced array shares storage with state, as the reads of state below show: the result
    // lands in the caller's array, not in a new one.
    options.outputBackings.emplace("h_out", state);
    const auto outputs = model->prediction(DictionaryFeatureProvider({{"h_in", state}, {"x", x}}), options);
    EXPECT_TRUE(outputs.multiArray("h_out")->sharesStorageWith(state));
    // 1 + 10 = 11 and 3 + 10 = 13, written through the padded strides.
    EXPECT_EQ(state[0], 11.0);
    EXPECT_EQ(state[2], 13.0);
    // prod was computed from the old h_in, not from the freshly written backing.
    EXPECT_EQ((*outputs.multiArray("prod"))[2], 30.0);
}

// A decoder's cache goes in and comes back into its own array each step, a row updated: large
// enough that both the update's copy and the write into the backing are split across the pool.
TEST_F(ModelPredictionTest, aLargeCacheBackingItsOwnInputKeepsEveryOtherValue) {
    ModelBundleBuilder builder;
    // slice_update with begin {1, 7, 0} and end {2, 8, 256} replaces exactly cache[1][7][0..255]
    // with row. The cache is 2 * 256 * 256 = 131072 floats.
    builder.input("cache", "fp32", {2, 256, 256})
        .input("row", "fp32", {1, 1, 256})
        .op("slice_update", {{"x", "cache"}, {"update", "row"}, {"begin", builder.ints({1, 7, 0})}, {"end", builder.ints({2, 8, 256})}},
            {{"new_cache", "fp32", {2, 256, 256}}})
        .output("new_cache");
    const auto model = Model::load(builder.write(directory.path() / "cache.mlmodelc"));
    // With dense strides, each cache element holds its own flat index, 0 to 131071, so any element
    // moved or lost shows up as a wrong value.
    MultiArray cache = filled({2, 256, 256}, MultiArrayDataType::Float32, {65536, 256, 1}, 0, 1);
    // row holds -1, -2, ..., -256.
    const MultiArray row = filled({1, 1, 256}, MultiArrayDataType::Float32, {256, 256, 1}, -1, -1);
    PredictionOptions options;
    options.outputBackings.emplace("new_cache", cache);
    model->prediction(DictionaryFeatureProvider({{"cache", cache}, {"row", row}}), options);
    // The replaced row starts at flat index 1 * 65536 + 7 * 256 = 67328. Element j of that row
    // should be -1 - j, and every other element should keep its index as its value.
    const int64_t rowStart = 65536 + 7 * 256;
    for (int64_t i = 0; i < cache.count(); ++i) {
        const bool isRow = i >= rowStart && i < rowStart + 256;
        // ASSERT stops at the first mismatch and prints its index, instead of up to 131072
        // failures.
        ASSERT_EQ(cache[i], isRow ? -1.0 - static_cast<double>(i - rowStart) : static_cast<double>(i)) << "element " << i;
    }
}

TEST_F(ModelPredictionTest, anOutputSharingABackedInputKeepsTheInputValues) {
    // The program hands h_in back as an output, so that output is the caller's memory, which
    // also backs h_out.
    ModelBundleBuilder builder;
    // Listing h_in as an output makes the program return an input unchanged, while h_out, which
    // backs that same array, is overwritten.
    builder.input("h_in", "fp32", {1, 3})
        .input("x", "fp32", {1, 3})
        .op("add", {{"x", "h_in"}, {"y", "x"}}, {{"h_out", "fp32", {1, 3}}})
        .output("h_out")
        .output("h_in");
    const auto model = Model::load(builder.write(directory.path() / "passing.mlmodelc"));
    // Dense strides here, unlike the padded state of the earlier aliasing test.
    MultiArray state = filled({1, 3}, MultiArrayDataType::Float32, {3, 1}, 1, 1);  // dense, 1 2 3
    const MultiArray x = filled({1, 3}, MultiArrayDataType::Float32, {3, 1}, 10, 0);
    PredictionOptions options;
    options.outputBackings.emplace("h_out", state);
    const auto outputs = model->prediction(DictionaryFeatureProvider({{"h_in", state}, {"x", x}}), options);
    EXPECT_EQ(state[0], 11.0);
    EXPECT_EQ(state[2], 13.0);
    const MultiArray& passed = *outputs.multiArray("h_in");
    // The returned h_in must be its own storage holding the values from before the update (1 and
    // 3), even though state now reads 11 and 13.
    EXPECT_FALSE(passed.sharesStorageWith(state));
    EXPECT_EQ(passed[0], 1.0);
    EXPECT_EQ(passed[2], 3.0);
}

TEST_F(ModelPredictionTest, aRefusedBackingLeavesEveryBackingUnwritten) {
    const auto model = stepModel();
    MultiArray state = filled({1, 3}, MultiArrayDataType::Float32, {3, 1}, 1, 1);  // 1 2 3
    const MultiArray x = filled({1, 3}, MultiArrayDataType::Float32, {3, 1}, 10, 0);
    PredictionOptions options;
    options.outputBackings.emplace("h_out", state);
    // prod is [1, 3] but this backing is [3], so the call is refused. The state values checked
    // below show that the backings are validated before any output is written.
    options.outputBackings.emplace("prod", MultiArray({3}, MultiArrayDataType::Float32));
    EXPECT_THROW(model->prediction(DictionaryFeatureProvider({{"h_in", state}, {"x", x}}), options), ModelError);
    // "h_out" comes first, yet the state it backs keeps its values.
    EXPECT_EQ(state[0], 1.0);
    EXPECT_EQ(state[2], 3.0);
}

TEST_F(ModelPredictionTest, rejectsMissingAndMisshapenInputs) {
    const auto model = stepModel();
    const MultiArray good = filled({1, 3}, MultiArrayDataType::Float32, {3, 1}, 0, 1);
    const MultiArray wrong = filled({1, 4}, MultiArrayDataType::Float32, {4, 1}, 0, 1);
    // With no "x" at all, the call fails on the missing feature before any shape check.
    EXPECT_THAT([&] { model->prediction(DictionaryFeatureProvider({{"h_in", good}})); },
                ThrowsMessage<ModelError>(StrEq("missing input feature \"x\"")));
    // [1, 4] against the declared [1, 3]. The message prints both shapes.
    EXPECT_THAT([&] { model->prediction(DictionaryFeatureProvider({{"h_in", good}, {"x", wrong}})); },
                ThrowsMessage<ModelError>(StrEq("input \"x\" has shape [1, 4], expected [1, 3]")));
    PredictionOptions options;
    // Both inputs are valid here, so the only fault is the backing's shape [3] against prod's [1,
    // 3].
    options.outputBackings.emplace("prod", MultiArray({3}, MultiArrayDataType::Float32));
    EXPECT_THAT([&] { model->prediction(DictionaryFeatureProvider({{"h_in", good}, {"x", good}}), options); },
                ThrowsMessage<ModelError>(StrEq("output backing for \"prod\" has shape [3], but the output has shape [1, 3]")));
}

TEST_F(ModelPredictionTest, flexibleInputFollowsItsRangeBeyondTheDefaultShape) {
    // As compiled programs do, the signature holds the default shape; the range widens it.
    ModelBundleBuilder builder;
    // The signature declares [1, 3], and inputRange lets dim 1 range from 1 to 4, so both [1, 2]
    // and [1, 4] are accepted.
    builder.input("x", "fp32", {1, 3})
        .inputRange("x", {{1, 1}, {1, 4}})
        .op("add", {{"x", "x"}, {"y", "x"}}, {{"y", "fp32", {1, 3}}})
        .output("y");
    const auto model = Model::load(builder.write(directory.path() / "flex.mlmodelc"));
    const MultiArray two = filled({1, 2}, MultiArrayDataType::Float32, {2, 1}, 1, 1);
    const auto outputs = model->prediction(DictionaryFeatureProvider({{"x", two}}));
    const MultiArray& y = *outputs.multiArray("y");
    // The output shape follows the input, not the declared {1, 3}. y[1] = 2 + 2 = 4.
    EXPECT_EQ(y.shape(), (std::vector<int64_t>{1, 2}));
    EXPECT_EQ(y[1], 4.0);
    const MultiArray five = filled({1, 5}, MultiArrayDataType::Float32, {5, 1}, 1, 1);
    EXPECT_THAT([&] { model->prediction(DictionaryFeatureProvider({{"x", five}})); },
                ThrowsMessage<ModelError>(StrEq("input \"x\" has shape [1, 5], expected [1, 1...4]")));
}

TEST_F(ModelPredictionTest, enumeratedInputTakesOnlyItsListedShapes) {
    ModelBundleBuilder builder;
    // The dim declared as -1 is limited to the listed shapes.
    builder.input("x", "fp32", {1, -1})
        .inputEnumerated("x", {{1, 2}, {1, 4}})
        .op("add", {{"x", "x"}, {"y", "x"}}, {{"y", "fp32", {1, -1}}})
        .output("y");
    const auto model = Model::load(builder.write(directory.path() / "buckets.mlmodelc"));
    // The description reports the first listed shape, [1, 2], instead of the -1 placeholder.
    EXPECT_EQ(model->modelDescription().input("x")->shape, (std::vector<int64_t>{1, 2}));
    const MultiArray four = filled({1, 4}, MultiArrayDataType::Float32, {4, 1}, 1, 1);
    EXPECT_EQ(model->prediction(DictionaryFeatureProvider({{"x", four}})).multiArray("y")->shape(), (std::vector<int64_t>{1, 4}));
    const MultiArray three = filled({1, 3}, MultiArrayDataType::Float32, {3, 1}, 1, 1);
    EXPECT_THAT([&] { model->prediction(DictionaryFeatureProvider({{"x", three}})); },
                ThrowsMessage<ModelError>(StrEq("input \"x\" has shape [1, 3], expected [1, 2] | [1, 4]")));
}

TEST_F(ModelPredictionTest, stateCarriesAcrossPredictionsPerStream) {
    ModelBundleBuilder builder;
    // Each prediction reads acc, adds x, writes the sum back and reads acc again, so "now" is the
    // updated accumulator.
    builder.input("x", "fp16", {1, 2})
        .state("acc", "fp16", {1, 2})
        .op("read_state", {{"input", "acc"}}, {{"old", "fp16", {1, 2}}})
        .op("add", {{"x", "old"}, {"y", "x"}}, {{"sum", "fp16", {1, 2}}})
        .op("write_state", {{"data", "sum"}, {"input", "acc"}}, {})
        .op("read_state", {{"input", "acc"}}, {{"now", "fp16", {1, 2}}})
        .output("now");
    const auto model = Model::load(builder.write(directory.path() / "acc.mlmodelc"));
    ASSERT_EQ(model->modelDescription().states.size(), 1u);
    // Two States from one model are separate buffers, so predictions on first leave second
    // untouched.
    const auto first = model->makeState();
    const auto second = model->makeState();
    // x is Float32 while the program input is fp16, so the input is converted. The values 1 and 2
    // are exact in half.
    const MultiArray x = filled({1, 2}, MultiArrayDataType::Float32, {2, 1}, 1, 1);  // 1 2
    const DictionaryFeatureProvider inputs({{"x", x}});
    model->prediction(inputs, *first);
    const auto outputs = model->prediction(inputs, *first);
    // After two predictions acc = 2 * x = 2 4, so now[1] = 4. That holds only if a new State
    // starts at zero.
    EXPECT_EQ((*outputs.multiArray("now"))[1], 4.0);
    first->withMultiArray("acc", [](MultiArray& buffer) {
        EXPECT_EQ(buffer.dataType(), MultiArrayDataType::Float16);
        EXPECT_EQ(buffer[0], 2.0);
    });
    // second has seen one prediction, so its now[1] = x[1] = 2.
    EXPECT_EQ((*model->prediction(inputs, *second).multiArray("now"))[1], 2.0);
    // A stateful function refuses a prediction made without a State.
    EXPECT_THAT([&] { model->prediction(inputs); },
                ThrowsMessage<ModelError>(StrEq("model function \"main\" is stateful: pass the State made by makeState()")));
}

TEST_F(ModelPredictionTest, functionsOfOneBundleShareAState) {
    // "prefill" adds x into the state, "generate" reads it back plus one; "other" declares the
    // same name with another shape.
    ModelBundleBuilder builder;
    builder.function("prefill")
        .input("x", "fp32", {1, 2})
        .state("acc", "fp16", {1, 2})
        .op("read_state", {{"input", "acc"}}, {{"old", "fp16", {1, 2}}})
        .op("cast", {{"x", "x"}, {"dtype", builder.string("fp16")}}, {{"xh", "fp16", {1, 2}}})
        .op("add", {{"x", "old"}, {"y", "xh"}}, {{"sum", "fp16", {1, 2}}})
        .op("write_state", {{"data", "sum"}, {"input", "acc"}}, {})
        .output("x")
        .function("generate")
        .input("y", "fp32", {1, 2})
        .state("acc", "fp16", {1, 2})
        .op("read_state", {{"input", "acc"}}, {{"now", "fp16", {1, 2}}})
        .op("cast", {{"x", "now"}, {"dtype", builder.string("fp32")}}, {{"nowf", "fp32", {1, 2}}})
        .op("add", {{"x", "nowf"}, {"y", "y"}}, {{"out", "fp32", {1, 2}}})
        .output("out")
        .function("other")
        .input("y", "fp32", {1, 2})
        .state("acc", "fp16", {1, 3})
        .op("read_state", {{"input", "acc"}}, {{"now", "fp16", {1, 3}}})
        .output("now")
        .defaultFunction("generate");
    const fs::path path = builder.write(directory.path() / "pair.mlmodelc");
    // Each function of the bundle is loaded as its own Model, and both refer to the one State made
    // by generate.
    const auto prefill = Model::load(path, ModelConfiguration{.functionName = "prefill"});
    // The path is spelled with an extra "." yet is accepted as the same model as prefill's load,
    // so model identity does not rest on the exact path string.
    const auto generate = Model::load(directory.path() / "." / "pair.mlmodelc", ModelConfiguration{.functionName = "generate"});
    const auto state = generate->makeState();
    const MultiArray x = filled({1, 2}, MultiArrayDataType::Float32, {2, 1}, 2, 1);  // 2 3
    // Two prefill steps with x = 2 3 leave acc = 4 6. The fp16 sums are exact.
    prefill->prediction(DictionaryFeatureProvider({{"x", x}}), *state);
    prefill->prediction(DictionaryFeatureProvider({{"x", x}}), *state);
    const MultiArray one = filled({1, 2}, MultiArrayDataType::Float32, {2, 1}, 1, 0);
    const auto outputs = generate->prediction(DictionaryFeatureProvider({{"y", one}}), *state);
    // generate returns acc + 1: 4 + 1 = 5 and 6 + 1 = 7.
    EXPECT_EQ((*outputs.multiArray("out"))[0], 5.0);
    EXPECT_EQ((*outputs.multiArray("out"))[1], 7.0);

    const auto other = Model::load(path, ModelConfiguration{.functionName = "other"});
    // "other" names the same state "acc" but as [1, 3], so the State's [1, 2] buffer does not
    // match and is refused.
    EXPECT_THAT([&] { other->prediction(DictionaryFeatureProvider({{"y", one}}), *state); },
                ThrowsMessage<ModelError>(StrEq(
                    "the State has no buffer \"acc\" of type Float16 [1, 3] as function \"other\" declares")));
    const fs::path copy = directory.path() / "copy.mlmodelc";
    // A byte-for-byte copy of the bundle at another path counts as a different model, so the State
    // made from the original is refused.
    fs::copy(path, copy, fs::copy_options::recursive);
    const auto foreign = Model::load(copy, ModelConfiguration{.functionName = "prefill"});
    EXPECT_THAT([&] { foreign->prediction(DictionaryFeatureProvider({{"x", x}}), *state); },
                ThrowsMessage<ModelError>(StrEq("the State was made by another model")));
}

TEST_F(ModelPredictionTest, configurationPicksTheFunction) {
    ModelBundleBuilder builder;
    builder.function("double_it")
        .input("x", "fp32", {2})
        .op("add", {{"x", "x"}, {"y", "x"}}, {{"y", "fp32", {2}}})
        .output("y")
        .function("square_it")
        .input("x", "fp32", {2})
        .op("mul", {{"x", "x"}, {"y", "x"}}, {{"y", "fp32", {2}}})
        .output("y")
        .defaultFunction("square_it");
    const fs::path path = builder.write(directory.path() / "two.mlmodelc");
    // x = 3 4, so square_it gives y[0] = 9 and double_it gives y[0] = 6.
    const MultiArray x = filled({2}, MultiArrayDataType::Float32, {1}, 3, 1);
    const DictionaryFeatureProvider inputs({{"x", x}});
    // With no functionName, the bundle's default function, square_it, is loaded.
    const auto byDefault = Model::load(path);
    EXPECT_EQ(byDefault->modelDescription().functionName, "square_it");
    EXPECT_EQ((*byDefault->prediction(inputs).multiArray("y"))[0], 9.0);
    const auto chosen = Model::load(path, ModelConfiguration{.functionName = "double_it"});
    EXPECT_EQ((*chosen->prediction(inputs).multiArray("y"))[0], 6.0);
    // Asking for an unknown function fails at load time, and the message lists the functions the
    // program holds.
    EXPECT_THAT([&] { Model::load(path, ModelConfiguration{.functionName = "cube_it"}); },
                ThrowsMessage<ModelError>(StrEq("cannot load model \"" + path.string() +
                                                "\": function \"cube_it\" is not in the program (functions: \"double_it\", \"square_it\")")));
}

TEST_F(ModelPredictionTest, concurrentPredictionsOnOneModelAgree) {
    const auto model = stepModel();
    std::vector<std::thread> threads;
    // Each thread counts only into its own slot, failures[t], so the vector needs no lock. The
    // threads are joined before it is read.
    std::vector<int> failures(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 200; ++round) {
                // t * 1000 + round gives every thread a distinct range of inputs, since round
                // stays below 200, so a result that crosses over between threads would show up as
                // a wrong value.
                const double base = t * 1000 + round;
                const MultiArray h = filled({1, 3}, MultiArrayDataType::Float32, {3, 1}, base, 1);
                const MultiArray x = filled({1, 3}, MultiArrayDataType::Float32, {3, 1}, 1, 0);
                const auto outputs = model->prediction(DictionaryFeatureProvider({{"h_in", h}, {"x", x}}));
                // h = base, base + 1, base + 2 and x = 1, so h_out[2] must be base + 3.
                if ((*outputs.multiArray("h_out"))[2] != base + 3) ++failures[static_cast<size_t>(t)];
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // Comparing the whole vector reports which thread saw wrong results.
    EXPECT_EQ(failures, std::vector<int>(4, 0));
}

// Outputs hand over the storage their ops wrote, which goes back to the runtime's buffers when
// dropped: each prediction's outputs stay its own, whatever later predictions and writes do.
TEST_F(ModelPredictionTest, predictionsInARowGiveIndependentOutputs) {
    ModelBundleBuilder builder;
    // 65536 floats per tensor make the outputs large.
    const std::vector<float> offsets(65536, 0.25f);
    builder.input("x", "fp32", {1, 65536})
        .constFloats("offsets", "fp32", {1, 65536}, offsets)
        .op("add", {{"x", "x"}, {"y", "offsets"}}, {{"sum", "fp32", {1, 65536}}})
        .op("identity", {{"x", "x"}}, {{"copy", "fp32", {1, 65536}}})
        .output("sum")
        .output("copy");
    const auto model = Model::load(builder.write(directory.path() / "row.mlmodelc"));
    // first holds 1 to 65536, and second holds -1, -3, -5, ... (start -1, step -2).
    const MultiArray first = filled({1, 65536}, MultiArrayDataType::Float32, {65536, 1}, 1, 1);
    const MultiArray second = filled({1, 65536}, MultiArrayDataType::Float32, {65536, 1}, -1, -2);
    const auto earlier = model->prediction(DictionaryFeatureProvider({{"x", first}}));
    MultiArray earlierSum = *earlier.multiArray("sum");
    earlierSum.setValue(0, 100.0);
    // Writes through this copy show up in earlier's own "copy" output, as a later check shows, so
    // copying a MultiArray here shares its storage.
    MultiArray earlierCopy = *earlier.multiArray("copy");
    earlierCopy.setValue(1, 200.0);
    const auto later = model->prediction(DictionaryFeatureProvider({{"x", second}}));
    MultiArray laterSum = *later.multiArray("sum");
    laterSum.setValue(2, 300.0);
    // second[0] + 0.25 = -0.75.
    EXPECT_EQ(laterSum[0], -0.75);
    // second[65535] = -1 - 2 * 65535, plus the 0.25 offset.
    EXPECT_EQ(laterSum[65535], -1.0 - 2.0 * 65535 + 0.25);
    // The later prediction must not have reused the storage behind earlier's outputs: the earlier
    // write of 100 survives and its other values stay 3 + 0.25 and 65536 + 0.25.
    EXPECT_EQ(earlierSum[0], 100.0);
    EXPECT_EQ(earlierSum[2], 3.25);
    EXPECT_EQ(earlierSum[65535], 65536.25);
    EXPECT_EQ((*earlier.multiArray("copy"))[1], 200.0);
    EXPECT_EQ((*later.multiArray("copy"))[1], -3.0);
    // The identity op's output was written with 200, yet first[1] is still 2, so that output did
    // not alias the input.
    EXPECT_EQ(first[1], 2.0);  // the caller's input is not the output's storage
    // Running first again gives 1 + 0.25, so writing into returned outputs did not disturb later
    // predictions.
    EXPECT_EQ((*model->prediction(DictionaryFeatureProvider({{"x", first}})).multiArray("sum"))[0], 1.25);
}

TEST(ModelConfigurationTest, validatesAndPrints) {
    // Fields left out take their defaults, which toString prints, such as
    // allowLowPrecisionAccumulationOnGPU=false.
    const ModelConfiguration configuration{.computeUnits = ComputeUnits::cpuAndNeuralEngine, .functionName = "decoder"};
    EXPECT_EQ(configuration.toString(), "computeUnits=cpuAndNeuralEngine allowLowPrecisionAccumulationOnGPU=false functionName=decoder");
    // validate() is what rejects an empty functionName.
    EXPECT_THAT([] { ModelConfiguration{.functionName = ""}.validate(); },
                ThrowsMessage<ModelError>(StrEq("functionName must not be empty")));
}

TEST_F(ModelPredictionTest, readsInputsWithNegativeStrides) {
    const auto model = stepModel();
    float storage[3] = {3, 2, 1};
    // Reversed view: element 0 is the last float of the storage.
    const MultiArray reversed = MultiArray::wrap(&storage[2], {1, 3}, MultiArrayDataType::Float32, {3, -1});
    const MultiArray ones = filled({1, 3}, MultiArrayDataType::Float32, {3, 1}, 1, 0);
    const auto outputs = model->prediction(DictionaryFeatureProvider({{"h_in", reversed}, {"x", ones}}));
    // h_out = 1 + 1 and 3 + 1.
    EXPECT_EQ((*outputs.multiArray("h_out"))[0], 2.0);
    EXPECT_EQ((*outputs.multiArray("h_out"))[2], 4.0);
}

TEST_F(ModelPredictionTest, memoryBudgetStopsAnAllocationBeforeItIsMade) {
    // A few hundred bytes of program that would ask for 4 GiB: fill a [32768, 32768] tensor.
    ModelBundleBuilder builder;
    builder.input("x", "fp32", {1})
        .op("fill", {{"shape", builder.ints({32768, 32768})}, {"value", builder.floatScalar(1)}}, {{"big", "fp32", {32768, 32768}}})
        .op("reduce_sum", {{"x", "big"}}, {{"total", "fp32", {}}})
        .op("add", {{"x", "x"}, {"y", "total"}}, {{"y", "fp32", {1}}})
        .output("y");
    const auto model = Model::load(builder.write(directory.path() / "fill.mlmodelc"));
    const int64_t before = tensorBytesInUse();
    // The limit is the bytes already in use plus 256 << 20 = 268435456, so only this test's
    // allocations count against it.
    const int64_t limit = before + (int64_t{256} << 20);
    ScopedMemoryBudget budget(limit);
    const DictionaryFeatureProvider inputs({{"x", filled({1}, MultiArrayDataType::Float32, {1}, 1, 0)}});
    EXPECT_THAT([&] { model->prediction(inputs); },
                ThrowsMessage<MemoryBudgetError>(StrEq(
                    "op \"fill\" (big): a tensor of shape [32768, 32768] needs 4294967296 bytes, more than the memory "
                    "budget of " + std::to_string(limit) + " bytes leaves (" + std::to_string(before) + " in use)")));
    // The refusal happens before any allocation, so the bytes in use are exactly what they were
    // before the call.
    EXPECT_EQ(tensorBytesInUse(), before);
}

// A freed buffer may serve a value up to a quarter smaller: the budget counts the value's own
// bytes, the value starts as asked (zeros), and the buffer goes back whole for a larger value.
TEST(TensorBufferReuseTest, aSmallerValueInAFreedBufferCountsItsOwnBytes) {
    const int64_t before = tensorBytesInUse();
    // 300001 is about 0.9 of 333333, within the quarter-smaller reuse window, so the second tensor
    // can take the first one's freed buffer.
    const int64_t larger = 333333;
    const int64_t smaller = 300001;
    {
        Tensor first = Tensor::uninitialized(Storage::Float32, {larger});
        // The 7s make a reused buffer visible: zeros() must clear it rather than hand back the old
        // contents.
        std::fill(first.f32(), first.f32() + larger, 7.0f);
    }
    {
        const Tensor second = Tensor::zeros(Storage::Float32, {smaller});
        // Bytes are counted rounded up to 64: 300001 * 4 = 1200004 rounds to 1200064, not to the
        // larger buffer's size.
        EXPECT_EQ(tensorBytesInUse() - before, (smaller * 4 + 63) / 64 * 64);
        EXPECT_EQ(std::count(second.f32(), second.f32() + smaller, 0.0f), smaller);
    }
    EXPECT_EQ(tensorBytesInUse(), before);
    {
        const Tensor third = Tensor::zeros(Storage::Float32, {larger});
        // 333333 * 4 = 1333332 rounds up to 1333376, which is the full size once the buffer goes
        // back to a larger value.
        EXPECT_EQ(tensorBytesInUse() - before, (larger * 4 + 63) / 64 * 64);
        EXPECT_EQ(std::count(third.f32(), third.f32() + larger, 0.0f), larger);
    }
    EXPECT_EQ(tensorBytesInUse(), before);
}

TEST(ModelLoadBudgetTest, loadChecksTheBudgetForItsWeights) {
    // This test is not on the fixture, so it makes its own directory.
    TemporaryDirectory directory;
    ModelBundleBuilder builder;
    builder.input("x", "fp32", {1, 4096})
        .constFloats("w", "fp32", {1, 4096}, std::vector<float>(4096, 1.0f), ModelBundleBuilder::BlobStorage::weightFile)
        .op("add", {{"x", "x"}, {"y", "w"}}, {{"y", "fp32", {1, 4096}}})
        .output("y");
    const fs::path bundle = builder.write(directory.path() / "w.mlmodelc");
    {
        // 1024 bytes of headroom is less than the 16384 bytes the weights need, so the load is
        // refused.
        ScopedMemoryBudget budget(tensorBytesInUse() + 1024);
        EXPECT_THROW(Model::load(bundle), MemoryBudgetError);
    }
    // With the budget removed at the end of the scope, the same bundle loads.
    EXPECT_NO_THROW(Model::load(bundle));
}

}  // namespace
}  // namespace sonalith::ml
