/*
 * Checks the polyphone disambiguator, which runs a compiled model bundle over tokenized characters
 * and maps the output scores back to catalogue readings. Each fixture test writes a tiny model
 * into a temporary folder. It then builds a tokenizer vocabulary from the tiny BERT vocabulary
 * plus one out-of-range id, and checks which target indices get a reading, which are dropped, and
 * which errors reach the caller. Two standalone tests cover the array helpers: building an Int32
 * input with a count check, and flattening arrays of any element type in logical order.
 */
#include "Sonalith/TTS/KokoroAne/G2P/Mandarin/MandarinG2pwModel.hpp"

#include "Platform/ModelRuntime/Model.hpp"
#include "Platform/ModelRuntime/ModelError.hpp"
#include "Support/MandarinAssetSet.hpp"
#include "Support/ModelBundleBuilder.hpp"
#include "Support/TestFiles.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>

namespace sonalith {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

// Cuts the text into 3-byte pieces, so it is only right for text made wholly of three-byte UTF-8
// characters; for example, the 6 bytes of "银行" give {"银", "行"}.
std::vector<std::string> chars(const std::string& text) {
    std::vector<std::string> characters;
    for (size_t i = 0; i < text.size(); i += 3) characters.push_back(text.substr(i, 3));  // CJK: 3 bytes each
    return characters;
}

class MandarinG2pwModelTest : public ::testing::Test {
protected:
    // Writes a new bundle on every call, named after options.outputName, so a bundle with a
    // renamed output gets its own folder entry. Each tiny vocabulary token maps to its position in
    // that list.
    MandarinG2pwModel model(const std::string& catalogue = testsupport::mandarinTinyPolyphonicChars(),
                            const testsupport::MandarinG2pwSetOptions& options = {}) const {
        const auto bundle = folder_.path() / (options.outputName + ".mlmodelc");
        testsupport::writeMandarinG2pwModel(bundle, options);
        std::unordered_map<std::string, int32_t> vocab;
        for (size_t i = 0; i < testsupport::mandarinTinyBertVocab().size(); ++i) {
            vocab[testsupport::mandarinTinyBertVocab()[i]] = static_cast<int32_t>(i);
        }
        vocab["坏"] = 99;  // past the model's weight rows: a prediction after it fails
        return MandarinG2pwModel(ml::Model::load(bundle), MandarinBertTokenizer(vocab), MandarinPolyphoneCatalog(catalogue),
                                 MandarinBertTokenizer::defaultMaxLength);
    }

    // Owns the temporary directory that holds the written bundles for the lifetime of each test.
    testsupport::TemporaryDirectory folder_;
};

TEST_F(MandarinG2pwModelTest, picksTheReadingByContext) {
    const MandarinG2pwModel g2pw = model();
    // In each call the second argument lists the target indices. The last call shows two targets
    // in one text each getting their own reading from their own context.
    EXPECT_THAT(g2pw.disambiguate(chars("银行"), {1}), ElementsAre(Pair(1, "ㄏㄤˊ")));
    EXPECT_THAT(g2pw.disambiguate(chars("行走"), {0}), ElementsAre(Pair(0, "ㄒㄧㄥˊ")));
    EXPECT_THAT(g2pw.disambiguate(chars("爱好你好"), {1, 3}), ElementsAre(Pair(1, "ㄏㄠˋ"), Pair(3, "ㄏㄠˇ")));
}

TEST_F(MandarinG2pwModelTest, undecidableTargetsAreLeftOut) {
    const MandarinG2pwModel g2pw = model();
    EXPECT_THAT(g2pw.disambiguate(chars("银行"), {}), IsEmpty());
    // Only indices 0 to 2 exist here. Indices 3, -1 and 7 are out of range and are dropped rather
    // than raising an error, just as the non-polyphone at index 2 is.
    EXPECT_THAT(g2pw.disambiguate(chars("银行走"), {2, 3, -1, 7}), IsEmpty());  // 走 is no polyphone
}

TEST_F(MandarinG2pwModelTest, charactersPastTheTokenLimitAreNotDecided) {
    const MandarinG2pwModel g2pw = model();
    // 600 copies of 行 with 银 placed at 508, so the character at 509 has the context that gives
    // háng. Indices 510 and 599 fall past the token window and get no entry.
    std::vector<std::string> text(600, "行");
    text[508] = "银";
    EXPECT_THAT(g2pw.disambiguate(text, {509, 510, 599}), ElementsAre(Pair(509, "ㄏㄤˊ")));
}

TEST_F(MandarinG2pwModelTest, scoresShorterThanTheLabelsLeaveTheFirstAllowedLabel) {
    // 乐's labels sort after the model's four classes.
    const MandarinG2pwModel g2pw = model(testsupport::mandarinTinyPolyphonicChars() + "乐 ㄩㄝˋ\n乐 ㄩㄠˋ\n");
    // The model gives fewer scores than 乐 has labels, so no score reaches its labels and the first
    // allowed label, ㄩㄝˋ, is returned.
    EXPECT_THAT(g2pw.disambiguate(chars("乐"), {0}), ElementsAre(Pair(0, "ㄩㄝˋ")));
}

TEST_F(MandarinG2pwModelTest, aFailedPredictionFailsTheWholeCall) {
    const MandarinG2pwModel g2pw = model();
    // Targets 0 and 3 could be predicted on their own, but the failure at 坏 propagates as
    // ModelError and no partial map is returned.
    EXPECT_THROW(g2pw.disambiguate(chars("行坏行行"), {0, 2, 3}), ml::ModelError);
}

TEST_F(MandarinG2pwModelTest, aMisnamedOutputIsMissingLogits) {
    // The bundle names its output "scores", so looking up "logits" fails with InferenceError on
    // the first call that needs a prediction.
    const MandarinG2pwModel g2pw = model(testsupport::mandarinTinyPolyphonicChars(), {.outputName = "scores"});
    EXPECT_THAT([&] { g2pw.disambiguate(chars("银行"), {1}); },
                ThrowsMessage<MandarinG2pwModel::InferenceError>(StrEq("g2pW model output 'logits' is missing")));
    EXPECT_THAT(g2pw.disambiguate(chars("银走"), {1}), IsEmpty());  // nothing decidable, no prediction
}

TEST_F(MandarinG2pwModelTest, integerScoresAreRefused) {
    // Created before model() writes the bundle, so that bundle carries an Int32 logits output. The
    // refusal happens at prediction time.
    const testsupport::ScopedOutputAlteration alteration({.name = "logits", .dtype = "int32"});
    const MandarinG2pwModel g2pw = model();
    EXPECT_THAT([&] { g2pw.disambiguate(chars("银行"), {1}); },
                ThrowsMessage<MandarinG2pwModel::InferenceError>(
                    StrEq("g2pW shape mismatch: model output \"logits\" is Int32, expected Float32 or Float16")));
}

TEST(MandarinG2pwModelArraysTest, makeInt32ArrayChecksTheCount) {
    // Three values fill shape {1, 3} exactly. Shape {1, 512} needs 512 elements, so the same three
    // values throw with both counts in the message.
    const ml::MultiArray array = MandarinG2pwModel::makeInt32Array({1, 2, 3}, {1, 3});
    EXPECT_EQ(array.dataType(), ml::MultiArrayDataType::Int32);
    EXPECT_EQ(array[2], 3);
    EXPECT_THAT([] { MandarinG2pwModel::makeInt32Array({1, 2, 3}, {1, 512}); },
                ThrowsMessage<MandarinG2pwModel::InferenceError>(
                    StrEq("g2pW shape mismatch: expected 512 elements for shape [1, 512], got 3")));
}

TEST(MandarinG2pwModelArraysTest, flattenReadsAnyTypeInLogicalOrder) {
    // Every value set here (multiples of 0.5 and 1.25) is exactly representable in Float16 and
    // Double, so flatten must return them unchanged as float.
    ml::MultiArray half({2, 2}, ml::MultiArrayDataType::Float16);
    ml::MultiArray wide({4}, ml::MultiArrayDataType::Double);
    for (int64_t i = 0; i < 4; ++i) {
        half.setValue(i, 0.5 * static_cast<double>(i));
        wide.setValue(i, 1.25 * static_cast<double>(i));
    }
    EXPECT_THAT(MandarinG2pwModel::flatten(half), ElementsAre(0.0f, 0.5f, 1.0f, 1.5f));
    EXPECT_THAT(MandarinG2pwModel::flatten(wide), ElementsAre(0.0f, 1.25f, 2.5f, 3.75f));
    // A transposed view: storage order differs from logical order.
    float storage[] = {1, 3, 2, 4};
    // With strides {1, 2}, element (r, c) sits at storage[r + 2c]. So (0, 1) reads storage[2] = 2
    // and (1, 0) reads storage[1] = 3, which gives the logical order 1, 2, 3, 4.
    const ml::MultiArray transposed = ml::MultiArray::wrap(storage, {2, 2}, ml::MultiArrayDataType::Float32, {1, 2});
    EXPECT_THAT(MandarinG2pwModel::flatten(transposed), ElementsAre(1.0f, 2.0f, 3.0f, 4.0f));
}

}  // namespace
}  // namespace sonalith
