/*
 * Runs the Paraformer pipeline on one clip. transcribeDetailed checks that samples are finite,
 * runs the preprocessor and caps the frames at 512. runEncoderAndCif runs the encoder and the CIF
 * alphas model and returns one embedding per token. It also hands the flattened encoder output
 * back through encRows so that runDecoder can reuse it without running the encoder again.
 * Embeddings are capped at 128 before the decoder scores every token in one call. Each model
 * output is checked by name and shape before any value is read from it.
 */
#include "Sonalith/ASR/Paraformer/ParaformerManager.hpp"

#include "Platform/ModelRuntime/FeatureProvider.hpp"
#include "Platform/ModelRuntime/Model.hpp"
#include "Platform/ModelRuntime/Tensor.hpp"
#include "Sonalith/ASR/Paraformer/ParaformerCif.hpp"
#include "Sonalith/ASR/Paraformer/ParaformerConfig.hpp"
#include "Sonalith/ASR/Parakeet/ASRError.hpp"
#include "Sonalith/ASR/Shared/OfflineArrays.hpp"
#include "Sonalith/Shared/AppLogger.hpp"
#include "Sonalith/Shared/AudioConverter.hpp"
#include "Sonalith/Shared/TextRules.hpp"
#include "Sonalith/Shared/FiniteSamples.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace sonalith {
namespace {

using ml::MultiArray;
namespace config = ParaformerConfig;

const AppLogger& logger() {
    static const AppLogger instance("ParaformerManager");
    return instance;
}

// Error messages name the model as "Paraformer <model>".
const MultiArray& requireOutput(const ml::DictionaryFeatureProvider& outputs, const std::string& name, const char* model) {
    return OfflineArrays::requireOutput(outputs, name, std::string("Paraformer ") + model);
}

// An output whose shape cannot hold what is read from it is refused, never read past its end.
void requireShape(const MultiArray& array, const char* model, const std::string& name, bool fits, const std::string& expected) {
    if (fits) return;
    throw ASRError::processingFailed(std::string("Paraformer ") + model + " produced `" + name + "` of shape " +
                                     ml::shapeText(array.shape()) + ", expected " + expected);
}

// The best id of each of the first `tokens` rows: the scan starts below every number and moves
// only to a strictly greater value, so the first of equal maxima wins and a row of NaN gives 0.
std::vector<int64_t> bestIds(const MultiArray& logits, int64_t tokens) {
    // Callers check for three dimensions before this; dimension 2 is the vocabulary size.
    const int64_t vocabularySize = logits.shape()[2];
    const std::vector<float> scores = OfflineArrays::rowValues(logits, tokens, vocabularySize);
    std::vector<int64_t> ids;
    for (int64_t i = 0; i < tokens; ++i) {
        float best = -std::numeric_limits<float>::infinity();
        int64_t id = 0;
        for (int64_t j = 0; j < vocabularySize; ++j) {
            if (scores[size_t(i * vocabularySize + j)] > best) {
                best = scores[size_t(i * vocabularySize + j)];
                id = j;
            }
        }
        ids.push_back(id);
    }
    return ids;
}

}  // namespace

ParaformerManager::ParaformerManager(ParaformerModels models) : models_(std::move(models)) {}

ParaformerManager ParaformerManager::load(ParaformerPrecision precision, ProgressHandler progressHandler) {
    auto folder = ParaformerModels::download(precision, false, std::move(progressHandler));
    return ParaformerManager(ParaformerModels::load(folder, precision));
}

std::string ParaformerManager::transcribe(const std::filesystem::path& audioURL) const {
    // The file is resampled first, then transcribed as samples.
    const std::vector<float> samples = AudioConverter().resampleAudioFile(audioURL);
    return transcribe(samples);
}

std::string ParaformerManager::transcribe(std::span<const float> audio) const { return transcribeDetailed(audio).text; }

OfflineTranscription ParaformerManager::transcribeDetailed(std::span<const float> audio) const {
    requireFiniteSamples(audio, ASRError::nonFiniteAudio);
    const auto [features, fullFrames] =
        OfflineArrays::runWaveformPreprocessor(*models_.preprocessor, audio, "Paraformer", config::decoderEncFrames);
    int64_t frames = fullFrames;
    // Frames past 512 are dropped with a warning; fullFrames still holds the count before the cut.
    if (frames > config::decoderEncFrames) {
        logger().warning("audio too long (" + std::to_string(frames) + " frames); truncating to " +
                         std::to_string(config::decoderEncFrames));
        frames = config::decoderEncFrames;
    }
    const bool isTruncated = frames < fullFrames;
    std::vector<float> encRows;
    // encRows is filled here and passed on to the decoder.
    std::vector<std::vector<float>> embeddings = runEncoderAndCif(features, frames, encRows);
    // Tokens past the decoder's 128 slots are dropped.
    if (embeddings.size() > size_t(config::decoderMaxTokens)) embeddings.resize(size_t(config::decoderMaxTokens));
    // With no tokens fired, the decoder is not run and the text is empty.
    if (embeddings.empty()) return {.text = "", .isTruncated = isTruncated};
    return {.text = runDecoder(encRows, frames, embeddings), .isTruncated = isTruncated};
}

std::vector<std::vector<float>> ParaformerManager::runEncoderAndCif(const std::vector<float>& features, int64_t frames,
                                                                    std::vector<float>& encRows) const {
    // Frames are already at most 512, so the bucket is at most 512; for example, 300 frames use
    // the 512 bucket.
    const int bucket = config::pickEncoderBucket(frames);
    ml::DictionaryFeatureProvider inputs;
    // frames × 560 feature values are copied, and the rest of the bucket is zero.
    inputs.set("speech", OfflineArrays::zeroPaddedFloats({1, bucket, config::featureDim}, features.data(), frames * config::featureDim));
    inputs.set("speech_lengths", OfflineArrays::int32Value(static_cast<int32_t>(frames)));
    const auto encoded = models_.encoder->prediction(inputs);
    const MultiArray& encOut = requireOutput(encoded, "enc_out", "encoder");
    const auto& shape = encOut.shape();
    // Example: 300 frames require an output of [1, ≥300, ≥512], so the rows read below exist.
    requireShape(encOut, "encoder", "enc_out", shape.size() == 3 && shape[1] >= frames && shape[2] >= config::encoderDim,
                 "[1, " + std::to_string(frames) + " or more, 512]");

    ml::DictionaryFeatureProvider cifInputs;
    cifInputs.set("enc_out", encOut);
    const auto weighted = models_.cifAlphas->prediction(cifInputs);
    const MultiArray& alphas = requireOutput(weighted, "alphas", "CifAlphas");
    requireShape(alphas, "CifAlphas", "alphas", alphas.shape().size() == 2 && alphas.shape()[1] >= frames,
                 "[1, " + std::to_string(frames) + " or more]");

    // The first `frames` rows, 512 values each, are read into one flat vector, then split into
    // rows for integrate-and-fire.
    encRows = OfflineArrays::rowValues(encOut, frames, config::encoderDim);
    std::vector<std::vector<float>> rows(static_cast<size_t>(frames));
    for (int64_t i = 0; i < frames; ++i) {
        rows[size_t(i)].assign(encRows.begin() + i * config::encoderDim, encRows.begin() + (i + 1) * config::encoderDim);
    }
    // Only the first `frames` weights are used, one per encoder row.
    return ParaformerCif::integrateAndFire(rows, OfflineArrays::leadingValues(alphas, frames));
}

std::string ParaformerManager::runDecoder(const std::vector<float>& encRows, int64_t frames,
                                          const std::vector<std::vector<float>>& embeddings) const {
    const int64_t tokens = static_cast<int64_t>(embeddings.size());
    std::vector<float> acoustic(size_t(tokens) * config::encoderDim);
    // Each embedding is 512 wide because the encoder rows were read at that width, so they pack
    // end to end.
    for (int64_t i = 0; i < tokens; ++i) std::copy(embeddings[size_t(i)].begin(), embeddings[size_t(i)].end(), acoustic.begin() + i * config::encoderDim);
    ml::DictionaryFeatureProvider inputs;
    // Both inputs are zero-padded to the decoder's fixed sizes; elen and tn give the real counts.
    inputs.set("enc", OfflineArrays::zeroPaddedFloats({1, config::decoderEncFrames, config::encoderDim}, encRows.data(),
                                                      frames * config::encoderDim));
    inputs.set("elen", OfflineArrays::int32Value(static_cast<int32_t>(frames)));
    inputs.set("ac", OfflineArrays::zeroPaddedFloats({1, config::decoderMaxTokens, config::encoderDim}, acoustic.data(),
                                                     tokens * config::encoderDim));
    inputs.set("tn", OfflineArrays::int32Value(static_cast<int32_t>(tokens)));
    const auto outputs = models_.decoder->prediction(inputs);
    const MultiArray& logits = requireOutput(outputs, "logits", "decoder");
    requireShape(logits, "decoder", "logits", logits.shape().size() == 3 && logits.shape()[1] >= tokens,
                 "[1, " + std::to_string(tokens) + " or more, V]");

    std::string text;
    // Ids 0 to 2 (blank, start, end) are skipped, and ids missing from the vocabulary are dropped.
    for (int64_t id : bestIds(logits, tokens)) {
        if (id <= config::eosId) continue;
        if (auto piece = models_.vocabulary.find(id); piece != models_.vocabulary.end()) text += piece->second;
    }
    return std::string(TextRules::trimmedSpacesAndTabs(TextRules::replacingWordStartMarks(text)));
}

}  // namespace sonalith
