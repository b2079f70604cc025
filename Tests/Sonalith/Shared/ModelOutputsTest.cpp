/*
 * Checks the guarded reads of named model outputs. checkedOutput finds an output in a feature
 * provider and requires four things: the output is present, it is a multi-array, its element type
 * is one of the accepted types, and it holds at least a minimum count of values. On any failure it
 * throws the error that the caller's function builds from the fault. On success it returns an
 * array sharing storage with the provider's own array. optionalCheckedOutput makes the same checks
 * but returns null for an absent name.
 */
#include "Sonalith/Shared/ModelOutputs.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

namespace sonalith {
namespace {

using ml::FeatureValue;
using ml::MultiArray;
using ml::MultiArrayDataType;

// Turning each fault's description into a runtime_error lets the cases compare exact messages.
std::runtime_error outputsTestError(const ModelOutputFault& fault) { return std::runtime_error(fault.description()); }

// Each output serves one check. preds holds 1*3*4 = 12 Float32 values, half is Float16, and ids
// holds one Int32. label is a string rather than an array, and empty is an array with no storage.
ml::DictionaryFeatureProvider outputsUnderTest() {
    return ml::DictionaryFeatureProvider({{"preds", MultiArray({1, 3, 4}, MultiArrayDataType::Float32)},
                                          {"half", MultiArray({2, 2}, MultiArrayDataType::Float16)},
                                          {"ids", MultiArray({1}, MultiArrayDataType::Int32)},
                                          {"label", FeatureValue::string("x")},
                                          {"empty", MultiArray()}});
}

struct OutputReadCase {
    const char* name;
    std::string output;
    ElementTypes types;
    int64_t minCount;
    std::string message;  // empty: the read succeeds
};

class ModelOutputReadTest : public ::testing::TestWithParam<OutputReadCase> {};

TEST_P(ModelOutputReadTest, checksPresenceTypeAndCountBeforeHandingTheArrayOut) {
    const ml::DictionaryFeatureProvider outputs = outputsUnderTest();
    const OutputReadCase& c = GetParam();
    if (c.message.empty()) {
        const MultiArray& array = checkedOutput(outputs, c.output, c.types, c.minCount, outputsTestError);
        // A successful read must hand out the provider's array, not a copy of it.
        EXPECT_TRUE(array.sharesStorageWith(*outputs.multiArray(c.output)));
        return;
    }
    // Failures are matched on the whole message, so any change of wording breaks these cases.
    EXPECT_THAT([&] { checkedOutput(outputs, c.output, c.types, c.minCount, outputsTestError); },
                ::testing::ThrowsMessage<std::runtime_error>(::testing::StrEq(c.message)));
}

// exactCount passes with 12 of 12 values and oneShort fails at 13, so the minimum is inclusive.
// halfAmongFloats and intForFloat show that outputTypes::floats accepts both Float32 and Float16
// and names both in its message. noStorage shows that an array with no storage counts 0 values.
INSTANTIATE_TEST_SUITE_P(
    Cases, ModelOutputReadTest,
    ::testing::Values(OutputReadCase{"exactCount", "preds", outputTypes::float32, 12, ""},
                      OutputReadCase{"halfAmongFloats", "half", outputTypes::floats, 4, ""},
                      OutputReadCase{"missing", "speaker_preds", outputTypes::float32, 1,
                                     "model output \"speaker_preds\" is missing"},
                      OutputReadCase{"notAnArray", "label", outputTypes::float32, 1,
                                     "model output \"label\" is String, not a multi-array"},
                      OutputReadCase{"intForFloat", "ids", outputTypes::floats, 1,
                                     "model output \"ids\" is Int32, expected Float32 or Float16"},
                      OutputReadCase{"halfForSingle", "half", outputTypes::float32, 1,
                                     "model output \"half\" is Float16, expected Float32"},
                      OutputReadCase{"oneShort", "preds", outputTypes::float32, 13,
                                     "model output \"preds\" holds 12 values, expected at least 13"},
                      OutputReadCase{"noStorage", "empty", outputTypes::float32, 1,
                                     "model output \"empty\" holds 0 values, expected at least 1"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ModelOutputOptionalRead, absentIsNothingButPresentIsChecked) {
    const ml::DictionaryFeatureProvider outputs = outputsUnderTest();
    // An absent name gives null rather than a fault. A present output is still checked, so ids
    // with its single value fails a minimum of 2.
    EXPECT_EQ(optionalCheckedOutput(outputs, "encoder_proj", outputTypes::float32, 1, outputsTestError), nullptr);
    EXPECT_NE(optionalCheckedOutput(outputs, "ids", outputTypes::int32, 1, outputsTestError), nullptr);
    EXPECT_THAT([&] { optionalCheckedOutput(outputs, "ids", outputTypes::int32, 2, outputsTestError); },
                ::testing::ThrowsMessage<std::runtime_error>(
                    ::testing::StrEq("model output \"ids\" holds 1 values, expected at least 2")));
}

}  // namespace
}  // namespace sonalith
