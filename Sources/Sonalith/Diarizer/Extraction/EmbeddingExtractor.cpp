#include "Sonalith/Diarizer/Extraction/EmbeddingExtractor.hpp"

#include <algorithm>
#include <numeric>
#include <optional>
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

// Row `row` of "embedding", or nullopt when the output has no such row: the model embeds each
// waveform and mask row on its own, so its output's first dimension counts the rows it gave. The
// output is already checked to be Float32 and to hold at least one embedding.
std::optional<std::vector<float>> rowEmbedding(const ml::MultiArray& embedding, std::int64_t row) {
    const std::vector<std::int64_t>& shape = embedding.shape();
    const std::int64_t rows = shape.size() >= 2 ? std::max<std::int64_t>(shape.front(), 1) : 1;
    const std::int64_t rowLength = embedding.count() / rows;
    if (row >= rows || (row > 0 && rowLength < static_cast<std::int64_t>(EmbeddingExtractor::embeddingSize))) {
        return std::nullopt;
    }
    std::vector<float> values(EmbeddingExtractor::embeddingSize);
    for (size_t i = 0; i < values.size(); ++i) {
        values[i] = static_cast<float>(embedding[row * rowLength + static_cast<std::int64_t>(i)]);
    }
    return values;
}

// Writes the covered prefix of `mask` into mask row `row`, repeated to the row's full length.
// Rows start a padded row stride apart.
void fillMaskRow(ml::MultiArray& maskArray, std::int64_t row, const std::vector<float>& mask, std::int64_t coveredFrames) {
    const auto frames = static_cast<std::int64_t>(mask.size());
    float* values = maskArray.data<float>() + row * maskArray.strides().front();
    std::copy_n(mask.begin(), coveredFrames, values);
    repeatPrefix(values, coveredFrames, frames);
}

// The masks whose activity reaches the threshold, in order; the others get 256 zeros now.
std::vector<size_t> strongMasks(const std::vector<std::vector<float>>& masks, float minActivityThreshold,
                                std::vector<std::vector<float>>& embeddings) {
    std::vector<size_t> strong;
    for (size_t i = 0; i < masks.size(); ++i) {
        const float activity = std::accumulate(masks[i].begin(), masks[i].end(), 0.0F);
        if (activity < minActivityThreshold) {
            embeddings[i].assign(EmbeddingExtractor::embeddingSize, 0.0F);
        } else {
            strong.push_back(i);
        }
    }
    return strong;
}

// Gives waveform rows 1 to `rows` - 1 the audio of row 0.
void copyFirstRow(ml::MultiArray& waveform, std::int64_t rows) {
    const float* first = waveform.data<float>();
    for (std::int64_t row = 1; row < rows; ++row) {
        std::copy_n(first, EmbeddingExtractor::windowSamples, waveform.data<float>() + row * waveform.strides().front());
    }
}

// Stores the embeddings of the first `masks.size()` rows of a prediction under those masks and
// returns how many the output held (at least row 0's; 256 zeros each without an "embedding").
size_t takeEmbeddings(const ml::DictionaryFeatureProvider& output, std::span<const size_t> masks,
                      std::vector<std::vector<float>>& embeddings) {
    const ml::MultiArray* embedding = optionalCheckedOutput(
        output, "embedding", outputTypes::float32, std::int64_t{EmbeddingExtractor::embeddingSize},
        [](const ModelOutputFault& fault) {
            return DiarizerError::processingFailed("Embedding output must hold at least 256 Float32 values (got " +
                                                   std::to_string(fault.count) + " " + fault.foundType + ")");
        });
    size_t taken = 0;
    for (; taken < masks.size(); ++taken) {
        std::optional<std::vector<float>> values =
            embedding != nullptr ? rowEmbedding(*embedding, static_cast<std::int64_t>(taken))
                                 : std::vector<float>(EmbeddingExtractor::embeddingSize, 0.0F);
        if (!values) break;
        embeddings[masks[taken]] = std::move(*values);
    }
    return taken;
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

    std::vector<std::vector<float>> embeddings(masks.size());
    const std::vector<size_t> pending = strongMasks(masks, minActivityThreshold, embeddings);
    // Up to one mask per waveform row in each prediction: every row carries the same audio, so
    // each row's embedding is the one its mask would get alone in row 0.
    for (size_t next = 0; next < pending.size();) {
        const auto rows = static_cast<std::int64_t>(std::min<size_t>(pending.size() - next, waveformRows));
        copyFirstRow(waveform, rows);
        maskArray.fill(0.0);
        for (std::int64_t row = 0; row < rows; ++row) {
            fillMaskRow(maskArray, row, masks[pending[next + static_cast<size_t>(row)]], coveredFrames);
        }
        next += takeEmbeddings(wespeakerModel_->prediction(features),
                               std::span(pending).subspan(next, static_cast<size_t>(rows)), embeddings);
    }
    return embeddings;
}

}  // namespace sonalith
