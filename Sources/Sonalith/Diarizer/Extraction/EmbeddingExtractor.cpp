#include "Sonalith/Diarizer/Extraction/EmbeddingExtractor.hpp"

#include <algorithm>
#include <numeric>
#include <string>

#include "Platform/ModelRuntime/Model.hpp"
#include "Sonalith/Diarizer/DiarizerError.hpp"
#include "Sonalith/Shared/ModelOutputs.hpp"
#include "Sonalith/Shared/ZeroCopyFeatureProvider.hpp"

namespace sonalith {
namespace {

constexpr std::int64_t waveformRows = 3;

// Repeats the first `filled` values until `length` are written, a doubling block copy at a time.
void repeatPrefix(float* row, std::int64_t filled, std::int64_t length) {
    if (filled <= 0) return;
    while (filled < length) {
        const std::int64_t n = std::min(length - filled, filled);
        std::copy_n(row, n, row + filled);
        filled += n;
    }
}

void fillWaveform(std::span<const float> audio, ml::MultiArray& waveform) {
    const auto count = static_cast<std::int64_t>(audio.size());
    ANEMemoryOptimizer::optimizedCopy(audio.first(static_cast<size_t>(std::min(count, waveform.count()))), waveform, 0,
                                      false);
    if (count > 0 && count < EmbeddingExtractor::windowSamples) {
        repeatPrefix(waveform.data<float>(), count, EmbeddingExtractor::windowSamples);
    }
}

void checkMaskLengths(const std::vector<std::vector<float>>& masks) {
    for (const auto& mask : masks) {
        if (mask.size() != masks.front().size()) {
            throw DiarizerError::processingFailed("Speaker masks must have equal lengths (got " +
                                                  std::to_string(masks.front().size()) + " and " +
                                                  std::to_string(mask.size()) + " frames)");
        }
    }
}

std::vector<float> firstEmbedding(const ml::DictionaryFeatureProvider& output) {
    const ml::MultiArray* embedding = optionalCheckedOutput(
        output, "embedding", outputTypes::float32, std::int64_t{EmbeddingExtractor::embeddingSize},
        [](const ModelOutputFault& fault) {
            return DiarizerError::processingFailed("Embedding output must hold at least 256 Float32 values (got " +
                                                   std::to_string(fault.count) + " " + fault.foundType + ")");
        });
    if (embedding == nullptr) return std::vector<float>(EmbeddingExtractor::embeddingSize, 0.0F);
    std::vector<float> values(EmbeddingExtractor::embeddingSize);
    for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>((*embedding)[static_cast<std::int64_t>(i)]);
    return values;
}

}  // namespace

EmbeddingExtractor::EmbeddingExtractor(std::shared_ptr<const ml::Model> embeddingModel)
    : wespeakerModel_(std::move(embeddingModel)), logger_("EmbeddingExtractor") {
    logger_.info("EmbeddingExtractor ready with ANE memory optimizer");
}

std::vector<std::vector<float>> EmbeddingExtractor::getEmbeddings(std::span<const float> audio,
                                                                  const std::vector<std::vector<float>>& masks,
                                                                  float minActivityThreshold) const {
    if (masks.empty()) return {};
    checkMaskLengths(masks);
    const auto frames = static_cast<std::int64_t>(masks.front().size());
    ml::MultiArray waveform =
        memoryOptimizer_.createAlignedArray({waveformRows, windowSamples}, ml::MultiArrayDataType::Float32);
    ml::MultiArray maskArray = memoryOptimizer_.createAlignedArray({waveformRows, frames}, ml::MultiArrayDataType::Float32);
    fillWaveform(audio, waveform);
    // Mask frames the real audio covers, to the nearest frame.
    const std::int64_t coveredFrames =
        std::min(frames, (frames * static_cast<std::int64_t>(audio.size()) + windowSamples / 2) / windowSamples);
    const ZeroCopyDiarizerFeatureProvider features(
        {{"waveform", ml::FeatureValue(waveform)}, {"mask", ml::FeatureValue(maskArray)}});

    std::vector<std::vector<float>> embeddings;
    embeddings.reserve(masks.size());
    for (const auto& mask : masks) {
        const float activity = std::accumulate(mask.begin(), mask.end(), 0.0F);
        if (activity < minActivityThreshold) {
            embeddings.emplace_back(embeddingSize, 0.0F);
            continue;
        }
        maskArray.fill(0.0);
        float* row = maskArray.data<float>();
        std::copy_n(mask.begin(), coveredFrames, row);
        repeatPrefix(row, coveredFrames, frames);
        embeddings.push_back(firstEmbedding(wespeakerModel_->prediction(features)));
    }
    return embeddings;
}

}  // namespace sonalith
