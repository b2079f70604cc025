/*
 * Tests the LS-EEND model layer: decoding and validating the JSON config into LSEENDMetadata with
 * its derived sizes, building LSEENDState tensors, loading mel features and decoder masks into
 * LSEENDInput, and running predictions on a tiny generated bundle. It also covers loading a bundle
 * through the model registry into a local cache. Predictions read and write the state held by the
 * input, so the tests check that a successful call advances that state in place and a refused call
 * leaves it unchanged. The default fixture config has 10-frame chunks, 8 units and 2 heads.
 */
#include "Sonalith/Diarizer/LS-EEND/LSEENDModel.hpp"

#include "Platform/ModelRuntime/ModelError.hpp"
#include "Sonalith/Diarizer/LS-EEND/LSEENDError.hpp"
#include "Sonalith/Repo.hpp"
#include "Support/LSEENDModelSet.hpp"
#include "Support/LocalRegistry.hpp"
#include "Support/LogRecorder.hpp"
#include "Support/ScopedRegistryUse.hpp"
#include "Support/TestFiles.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace sonalith {
namespace {

namespace fs = std::filesystem;
using testsupport::LSEENDBundleOptions;
using testsupport::TemporaryDirectory;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

LSEENDMetadata metadata(const LSEENDBundleOptions& options = {}) {
    return LSEENDMetadata::decode(testsupport::lseendConfigText(options));
}

TEST(LSEENDMetadataTest, decodesAllSixteenKeysAndDerivesSizes) {
    const LSEENDMetadata m = metadata();
    EXPECT_EQ(m.chunkSize, 10);
    EXPECT_FLOAT_EQ(m.frameDurationSeconds, 0.1f);
    EXPECT_EQ(m.maxNspks, 3);
    // The defaults give 105 mel frames per chunk and a 512-point FFT. Head dimension is units over
    // heads: 8 / 2 = 4, and 256 / 4 = 64.
    EXPECT_EQ(m.melFrames(), 105);
    EXPECT_EQ(m.nFFT(), 512);
    EXPECT_EQ(m.headDim(), 4);
    EXPECT_EQ((LSEENDMetadata{.nUnits = 256, .nHeads = 4}.headDim()), 64);
    // nFFT rounds the window up to a power of two: 400 and 512 give 512 and 513 gives 1024, while
    // 1 and 0 stay as they are.
    for (const auto& [window, fft] : std::vector<std::pair<int, int>>{{400, 512}, {512, 512}, {513, 1024}, {1, 1}, {0, 0}}) {
        EXPECT_EQ(LSEENDMetadata{.winLength = window}.nFFT(), fft) << window;
    }
}

TEST(LSEENDMetadataTest, missingKeysWrongTypesAndImpossibleSizesAreRefused) {
    const std::string good = testsupport::lseendConfigText();
    // Drops a key, its value, the comma after it and one following character, so it works only for
    // a key followed by a comma.
    auto without = [&](const std::string& key) {
        std::string text = good;
        const auto at = text.find("\"" + key + "\"");
        const auto comma = text.find(',', at);
        text.erase(at, comma - at + 2);
        return text;
    };
    EXPECT_THAT([&] { LSEENDMetadata::decode(without("conv_delay")); },
                ThrowsMessage<LSEENDError>(StrEq("LS-EEND config lacks \"conv_delay\"")));
    std::string wrongType = good;
    // Replaces the 12-character "n_heads": 2 with a string value, which must be refused as a wrong
    // type even though its text is a number.
    wrongType.replace(wrongType.find("\"n_heads\": 2"), 12, "\"n_heads\": \"2\"");
    EXPECT_THROW(LSEENDMetadata::decode(wrongType), LSEENDError);
    EXPECT_THROW(LSEENDMetadata::decode("not json"), LSEENDError);
    // Zero, negative and very large head counts each fail the range check, and the message names
    // the key.
    for (const char* bad : {"\"n_heads\": 0", "\"n_heads\": -2", "\"n_heads\": 99999999"}) {
        std::string text = good;
        text.replace(text.find("\"n_heads\": 2"), 12, bad);
        EXPECT_THAT([&] { LSEENDMetadata::decode(text); },
                    ThrowsMessage<LSEENDError>(::testing::HasSubstr("\"n_heads\" is out of range"))) << bad;
    }
}

TEST(LSEENDMetadataTest, tensorSizesThatWrapAreRefused) {
    // Each size within its range, but the decoder's retention state, 2^20 x 2^20 x 1 x 2^20 x 2^20
    // values, is 2^80: a wrapped product would be 0 and pass.
    std::string text = testsupport::lseendConfigText();
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"\"max_nspks\": 3", "\"max_nspks\": 1048576"},
                                   {"\"n_units\": 8", "\"n_units\": 1048576"},
                                   {"\"n_heads\": 2", "\"n_heads\": 1"},
                                   {"\"enc_n_layers\": 1", "\"enc_n_layers\": 0"},
                                   {"\"dec_n_layers\": 1", "\"dec_n_layers\": 1048576"}}) {
        // The replacements run in order on one text, so each later find sees the earlier edits.
        text.replace(text.find(from), from.size(), to);
    }
    EXPECT_THAT([&] { LSEENDMetadata::decode(text); },
                ThrowsMessage<LSEENDError>(StrEq("LS-EEND config describes tensors too large to hold")));
}

TEST(LSEENDStateTest, shapesResetAndIndependentCopies) {
    // convDelay 3 shows up in the cnnWindow shape; a new state reads zero.
    LSEENDState state = LSEENDState::make(metadata({.convDelay = 3}));
    EXPECT_EQ(state.cnnWindow.shape(), (std::vector<int64_t>{1, 8, 6}));
    EXPECT_EQ(state.decRetKv.shape(), (std::vector<int64_t>{1, 3, 2, 4, 4}));
    EXPECT_EQ(state.cnnWindow[5], 0.0);
    state.encRetScale.setValue(0, 4.0);
    // copy allocates new storage, so later writes to the original do not reach it; copyTo then
    // writes the copy's values back into the existing tensors.
    LSEENDState copy = state.copy();
    EXPECT_FALSE(copy.encRetScale.sharesStorageWith(state.encRetScale));
    state.encRetScale.setValue(0, 9.0);
    EXPECT_EQ(copy.encRetScale[0], 4.0);
    copy.copyTo(state);
    EXPECT_EQ(state.encRetScale[0], 4.0);
    // reset zeroes the values in place.
    state.reset();
    EXPECT_EQ(state.encRetScale[0], 0.0);
}

TEST(LSEENDInputTest, loadInputsChecksSizesAndCountsWarmup) {
    LSEENDInput input(metadata());
    const std::vector<float> mel(105 * 32, 0.5f);
    // Without an explicit count, warmup is the number of leading zeros in the mask, two here.
    input.loadInputs(mel, std::vector<float>{0, 0, 1, 1, 1, 1, 1, 1, 1, 1});
    EXPECT_EQ(input.warmupFrames(), 2);
    // An explicit count overrides the mask even though it starts with three zeros, one of them
    // negative zero.
    input.loadInputs(mel, std::vector<float>{0, -0.0f, 0, 1, 1, 1, 1, 1, 1, 1}, 0);
    EXPECT_EQ(input.warmupFrames(), 0);
    EXPECT_EQ(input.decoderMask()[3], 1.0);
    // A mask of the wrong length throws before anything is written, so the previous mask, starting
    // with 0, is still in place.
    EXPECT_THAT([&] { input.loadInputs(mel, std::vector<float>(9, 7.0f)); },
                ThrowsMessage<LSEENDError>(StrEq("Input size mismatch: new=9 expected=10")));
    EXPECT_EQ(input.decoderMask()[0], 0.0);
    // "probs" is not among the eight feature names, while the encoder's conv cache is.
    EXPECT_FALSE(input.featureValue("probs").has_value());
    EXPECT_TRUE(input.featureValue("enc_conv_cache").has_value());
    EXPECT_EQ(input.featureNames().size(), 8u);
}

class LSEENDModelTest : public ::testing::Test {
protected:
    // Writes a generated bundle into the test's temporary folder and loads it; the options vary
    // its config or model.
    std::shared_ptr<LSEENDModel> tiny(const LSEENDBundleOptions& options = {}) {
        return std::make_shared<LSEENDModel>(testsupport::writeLSEENDBundle(folder.path() / "Tiny.mlmodelc", options));
    }
    TemporaryDirectory folder;
};

TEST_F(LSEENDModelTest, predictionsAdvanceTheStateInPlaceAndDropWarmupRows) {
    const auto model = tiny();
    LSEENDInput input(model->metadata());
    std::vector<float> mel(105 * 32, -1.0f);
    // Every value is -1 except bands 16 to 23 of frame 3 of slot 2, which are set to 2.
    for (int b = 16; b < 24; ++b) mel[static_cast<std::size_t>((7 + 3 * 10) * 32 + b)] = 2.0f;  // slot 2, frame 3
    // With three warmup frames the 10 output frames lose their first three rows, leaving 7 rows of
    // 4 values.
    input.loadInputs(mel, std::vector<float>(10, 1.0f), 3);
    const auto kvBefore = input.state().encRetKv;
    const auto rows = model->predict(input);
    ASSERT_EQ(rows.size(), 7u * 4u);
    EXPECT_NEAR(rows[2], 0.5f, 1e-6f);  // output row 3, slot 2: level 2
    // Where the input is -1, the output is 1 / (1 + e^6).
    EXPECT_NEAR(rows[0], 1.0f / (1.0f + std::exp(6.0f)), 1e-6f);
    // kvBefore shares storage with the state, so this shows predict wrote into the same tensors
    // rather than replacing them.
    EXPECT_TRUE(input.state().encRetKv.sharesStorageWith(kvBefore));
    EXPECT_EQ(input.state().encRetKv[0], 1.0);
    EXPECT_EQ(input.state().decRetScale[0], 1.0);
    // A second call reads the advanced state; the convolution window now holds the earlier 2.0 at
    // index 3.
    model->predict(input);
    EXPECT_EQ(input.state().cnnWindow[3], 2.0);

    // With every frame counted as warmup, nothing is returned.
    input.setWarmupFrames(10);
    EXPECT_TRUE(model->predict(input).empty());
}

TEST_F(LSEENDModelTest, aRefusedPredictionLeavesTheStateUntouched) {
    // The bundle's last state output has the wrong shape, so predict throws; the state must still
    // read its initial zeros.
    const auto model = tiny({.misshapenLastState = true});
    LSEENDInput input(model->metadata());
    input.loadInputs(std::vector<float>(105 * 32, 0.0f), std::vector<float>(10, 1.0f));
    EXPECT_THROW(model->predict(input), ml::ModelError);
    EXPECT_EQ(input.state().encRetKv[0], 0.0);
    EXPECT_EQ(input.state().encRetScale[0], 0.0);
}

TEST_F(LSEENDModelTest, aModelWithoutConfigIsRefused) {
    // The "-" option yields a bundle whose metadata has no config entry, and loading it is
    // refused.
    EXPECT_THAT([&] { tiny({.config = "-"}); },
                ThrowsMessage<LSEENDError>(StrEq("No `config` found in model metadata")));
}

TEST_F(LSEENDModelTest, registryLoadFetchesTheStepFolderOnceAndNotOffline) {
    TemporaryDirectory source;
    TemporaryDirectory cache;
    // The bundle is placed in the source folder at the relative path the loader requests, and the
    // registry serves that folder as the repo's remote path.
    const Repo repo = ModelNames::LSEEND::repo(ModelNames::LSEEND::Variant::ami);
    const std::string relPath = *repo.subPath() + "/" + ModelNames::LSEEND::fileName(ModelNames::LSEEND::Variant::ami,
                                                                                      ModelNames::LSEEND::StepSize::step100ms);
    testsupport::writeLSEENDBundle(source.path() / relPath);
    testsupport::LocalRegistry registry;
    testsupport::ScopedRegistryUse use(registry);
    registry.addFolder(repo.remotePath(), source.path());
    // With an empty cache the first load downloads and logs both the cache path and the fetched
    // relative path.
    const auto lines = testing::logLinesDuring("LS-EEND Model", [&] {
        const auto model = LSEENDModel::loadFromHuggingFace(ModelNames::LSEEND::Variant::ami,
                                                            ModelNames::LSEEND::StepSize::step100ms, cache.path(),
                                                            ml::ComputeUnits::cpuOnly);
        EXPECT_EQ(model->metadata().chunkSize, 10);
    });
    const fs::path expected = cache.path() / "ls-eend/ami/optimized/ami/100ms/ls_eend_ami_100ms.mlmodelc";
    EXPECT_TRUE(fs::exists(expected / "model.mil"));
    EXPECT_THAT(lines, ::testing::Contains("INFO Models not found in cache at " + expected.string() +
                                           "; downloading optimized/ami/100ms/ls_eend_ami_100ms.mlmodelc\u2026"));

    registry.clearRequests();
    // With offline mode on and the cache filled, the second load must log nothing and send no
    // request.
    ModelHub::setOfflineMode(true);
    std::vector<std::string> again;
    again = testing::logLinesDuring("LS-EEND Model", [&] {
        (void)LSEENDModel::loadFromHuggingFace(ModelNames::LSEEND::Variant::ami, ModelNames::LSEEND::StepSize::step100ms,
                                               cache.path(), ml::ComputeUnits::cpuOnly);
    });
    EXPECT_TRUE(again.empty());
    EXPECT_EQ(registry.requestCount(), 0u);
    // The callhome variant was never downloaded, so loading it offline must fail; the captured
    // streams keep its output out of the test log.
    testing::captureStandardStreams([&] {
        EXPECT_ANY_THROW((void)LSEENDModel::loadFromHuggingFace(ModelNames::LSEEND::Variant::callhome,
                                                                ModelNames::LSEEND::StepSize::step100ms, cache.path(),
                                                                ml::ComputeUnits::cpuOnly));
    });
}

}  // namespace
}  // namespace sonalith
