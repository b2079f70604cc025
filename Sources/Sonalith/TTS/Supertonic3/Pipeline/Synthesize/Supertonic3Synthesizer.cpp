/*
 * Turns one chunk of text into mono samples. The text is encoded to ids and a mask. The duration
 * predictor and text encoder run on them, and the durations are scaled by the speed. From the
 * durations and "tts.json" the code derives a latent length, takes the estimator and padded bucket
 * the store gives for it, and checks that the model accepts that shape. It then samples noise and
 * denoises it step by step. The vocoder decodes the result, and the waveform is cut to the
 * predicted duration. Each model is read from the shared store when its stage runs, and the only
 * other state is the processor and the uniform source.
 */
#include "Sonalith/TTS/Supertonic3/Pipeline/Synthesize/Supertonic3Synthesizer.hpp"

#include "Platform/ModelRuntime/Model.hpp"
#include "Sonalith/Shared/CheckedArithmetic.hpp"
#include "Sonalith/Shared/DecimalText.hpp"
#include "Sonalith/Shared/FiniteSamples.hpp"
#include "Sonalith/Shared/ModelOutputs.hpp"
#include "Sonalith/TTS/Supertonic3/Pipeline/Synthesize/Supertonic3ModelStore.hpp"
#include "Sonalith/TTS/Supertonic3/Pipeline/Synthesize/Supertonic3MultiArray.hpp"
#include "Sonalith/TTS/Supertonic3/Supertonic3Constants.hpp"
#include "Sonalith/TTS/Supertonic3/Supertonic3Error.hpp"
#include "Sonalith/TTS/Supertonic3/Supertonic3VoiceStyle.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <optional>

namespace sonalith {

namespace {

using ml::MultiArray;
using Features = std::map<std::string, ml::FeatureValue>;

// Seconds. This is the lower bound for every scaled duration and also for the divisor, so a speed
// of 0.01, 0 or below divides by 0.05.
constexpr float kMinDuration = 0.05f;

// Every array of a call goes through these two, so a count that does not fit its shape reads
// as the "tensor" stage's error.
MultiArray float32Array(const std::vector<float>& values, const std::vector<int64_t>& shape) {
    try {
        return Supertonic3MultiArray::makeFloat32(values, shape);
    } catch (const std::exception& error) {
        // The shape in brackets is the expected side; the value count and the underlying message
        // form the got side.
        throw Supertonic3Error::invalidTensorShape("tensor", Supertonic3Error::bracketedList(shape),
                                                   "len=" + std::to_string(values.size()) + " (" + error.what() + ")");
    }
}

MultiArray int32Array(const std::vector<int32_t>& values, const std::vector<int64_t>& shape) {
    try {
        return Supertonic3MultiArray::makeInt32(values, shape);
    } catch (const std::exception& error) {
        throw Supertonic3Error::invalidTensorShape("tensor", Supertonic3Error::bracketedList(shape),
                                                   "len=" + std::to_string(values.size()) + " (" + error.what() + ")");
    }
}

// Keeps a leading batch of 1 and drops the style's own first dimension, so [1, 50, 256] stays [1,
// 50, 256] and empty dims give [1]. The value count must still fit this shape, or float32Array
// throws.
std::vector<int64_t> styleShape(const std::vector<int64_t>& dims) {
    std::vector<int64_t> shape{1};
    if (!dims.empty()) shape.insert(shape.end(), dims.begin() + 1, dims.end());
    return shape;
}

// The input map is taken by value and moved into the provider. Any exception from the model
// becomes inferenceFailed for the stage.
ml::DictionaryFeatureProvider predict(const std::string& stage, const ml::Model& model, Features inputs) {
    try {
        return model.prediction(ml::DictionaryFeatureProvider(std::move(inputs)));
    } catch (const std::exception& error) {
        throw Supertonic3Error::inferenceFailed(stage, error.what());
    }
}

// The fault callback maps each fault from checkedOutput to inferenceFailed for the stage: a
// missing output is named, and any other fault keeps its own description.
const MultiArray& output(const ml::DictionaryFeatureProvider& outputs, const std::string& stage,
                         const std::string& name) {
    // Every output holds one value at least (the first duration is read); sizes are checked where used.
    return checkedOutput(outputs, name, outputTypes::floats, 1, [&](const ModelOutputFault& fault) {
        return Supertonic3Error::inferenceFailed(
            stage, fault.isMissing() ? "missing '" + name + "' output" : fault.description());
    });
}

// The product of the shape must equal the element count, or this throws under the
// "vector_estimator" stage.
MultiArray reshaped(const MultiArray& array, const std::vector<int64_t>& shape) {
    int64_t count = 1;
    for (int64_t dim : shape) count *= dim;
    if (count != array.count()) {
        throw Supertonic3Error::invalidTensorShape("vector_estimator", Supertonic3Error::bracketedList(shape),
                                                   "count=" + std::to_string(array.count()));
    }
    // Only a dense Float32 array that already has the shape is returned as it is. Any other array
    // is copied into a new Float32 array.
    if (array.shape() == shape && array.dataType() == ml::MultiArrayDataType::Float32 && array.isDense()) return array;
    return float32Array(Supertonic3MultiArray::extractFloats(array), shape);
}

// Durations are taken by value and returned scaled. For example, 1.2 s at speed 1.05 gives about
// 1.143 s, and at speed 0 it gives 1.2 / 0.05 = 24 s. Every result is at least 0.05.
std::vector<float> scaledDurations(std::vector<float> durations, float speed) {
    const float divisor = speed > kMinDuration ? speed : kMinDuration;
    for (float& duration : durations) duration = std::max(duration / divisor, kMinDuration);
    return durations;
}

// Channel rows of `from` frames copied to the start of rows of `to` frames (zeros after), or
// cut back to their first `to` frames.
std::vector<float> withFrames(const std::vector<float>& values, int64_t rows, int64_t from, int64_t to) {
    // Expects `values` to hold rows × from entries. With rows 2, from 3 and to 5, row 1's
    // values[3..6) land at result[5..8), and result[8..10) stay zero.
    std::vector<float> result(static_cast<size_t>(rows * to), 0.0f);
    const int64_t kept = std::min(from, to);
    for (int64_t row = 0; row < rows; ++row) {
        std::copy_n(values.begin() + row * from, kept, result.begin() + row * to);
    }
    return result;
}

// The conditioning every estimator step shares.
struct Conditioning {
    const MultiArray& textEmb;
    const MultiArray& styleTtl;
    const MultiArray& textMask;
};

// Runs the estimator `totalSteps` times on the latent, padded to the bucket it runs at and
// cropped back to the latent's own length afterwards.
MultiArray denoiseAt(const ml::Model& estimator, int64_t padded, const Supertonic3LatentSampler::NoisyLatent& latent,
                     const Conditioning& conditioning, int totalSteps) {
    // The noise and mask are copied, because padding changes them and the sampler's latent stays
    // const.
    const int64_t batch = latent.batch, channels = latent.channels, length = latent.length;
    std::vector<float> noise = latent.noisyLatent, latentMask = latent.latentMask;
    // Padding only happens when the bucket is longer than the latent. The noise rows get trailing
    // zero frames, and the mask gets zeros appended for the added frames.
    if (padded > length) {
        noise = withFrames(noise, batch * channels, length, padded);
        latentMask.resize(latentMask.size() + static_cast<size_t>(padded - length), 0.0f);
    }
    MultiArray xt = float32Array(noise, {batch, channels, padded});
    const MultiArray maskArray = float32Array(latentMask, {batch, 1, padded});
    // total_step is the same on every step and is built once, while current_step is built anew
    // inside the loop.
    const MultiArray totalStep = float32Array({static_cast<float>(totalSteps)}, {1});
    // With totalSteps 0 the loop never runs, so the padded noise goes on as the result.
    for (int step = 0; step < totalSteps; ++step) {
        const auto outputs = predict("vector_estimator", estimator,
                                     {{"noisy_latent", xt},
                                      {"text_emb", conditioning.textEmb},
                                      {"style_ttl", conditioning.styleTtl},
                                      {"latent_mask", maskArray},
                                      {"text_mask", conditioning.textMask},
                                      {"current_step", float32Array({static_cast<float>(step)}, {1})},
                                      {"total_step", totalStep}});
        // Each output becomes the next step's noisy_latent. Reshaping it to the padded shape keeps
        // every input the same shape.
        xt = reshaped(output(outputs, "vector_estimator", "denoised_latent"), {batch, channels, padded});
    }
    // When padding was added, the result is cropped from `padded` back to `length` frames per
    // channel row.
    if (padded == length) return xt;
    return float32Array(withFrames(Supertonic3MultiArray::extractFloats(xt), batch * channels, padded, length),
                        {batch, channels, length});
}

// The sizes a declared input takes along one dimension, lowest and highest (-1: no bound).
struct DeclaredSizes {
    int64_t lowest = 1;
    int64_t highest = -1;

    bool holds(int64_t size) const { return size >= lowest && (highest < 0 || size <= highest); }
    std::string text() const {
        if (lowest == highest) return std::to_string(lowest);
        if (highest < 0) return "at least " + std::to_string(lowest);
        return std::to_string(lowest) + " to " + std::to_string(highest);
    }
};

// The caller must pass a dimension below feature.shape.size(), because the fixed case indexes the
// shape directly. A negative declared size reads as unbounded.
DeclaredSizes declaredSizes(const ml::FeatureDescription& feature, size_t dimension) {
    const ml::ShapeConstraint& constraint = feature.shapeConstraint;
    const auto open = [](int64_t size) { return size < 0 ? DeclaredSizes{} : DeclaredSizes{size, size}; };
    switch (constraint.kind) {
    case ml::ShapeConstraint::Kind::fixed: return open(feature.shape[dimension]);
    case ml::ShapeConstraint::Kind::range:
        // A range list shorter than the dimension leaves that dimension unbounded.
        if (dimension >= constraint.sizeRanges.size()) return {};
        return {constraint.sizeRanges[dimension].first, constraint.sizeRanges[dimension].second};
    // Merges all enumerated shapes into one span. Shapes [1, 144, 128] and [1, 144, 256] give "128
    // to 256" for dimension 2. Any unbounded entry makes the upper end -1, and an empty list gives
    // the defaults.
    case ml::ShapeConstraint::Kind::enumerated: {
        std::optional<DeclaredSizes> sizes;
        for (const std::vector<int64_t>& shape : constraint.enumeratedShapes) {
            const DeclaredSizes one = dimension < shape.size() ? open(shape[dimension]) : DeclaredSizes{};
            if (!sizes) sizes = one;
            sizes->lowest = std::min(sizes->lowest, one.lowest);
            sizes->highest = sizes->highest < 0 || one.highest < 0 ? -1 : std::max(sizes->highest, one.highest);
        }
        return sizes.value_or(DeclaredSizes{});
    }
    }
    // A constraint kind that the switch does not handle is treated as unbounded.
    return {};
}

// Joins each dimension's span, for example "[1, 144, 128 to 256]", for the expected side of a
// shape error.
std::string declaredShapeText(const ml::FeatureDescription& feature) {
    std::string text;
    for (size_t dimension = 0; dimension < feature.shape.size(); ++dimension) {
        text += (dimension == 0 ? "[" : ", ") + declaredSizes(feature, dimension).text();
    }
    return text + "]";
}

// The sizes of "tts.json" are bounded only by their integer type, so the latent they ask for
// is held against the estimator's declared input before its memory is asked for: the channels
// (latent_dim × chunk_compress_factor) and the frames (the duration in samples over
// base_chunk_size × chunk_compress_factor), then the whole shape.
void requireEstimatorTakes(const ml::Model& estimator, const Supertonic3Config& config, int64_t batch, int64_t frames) {
    // The bundle's file name is what every refusal message names.
    const std::string name = estimator.bundlePath().filename().string();
    const ml::FeatureDescription* input = estimator.modelDescription().input("noisy_latent");
    if (input == nullptr || input->shape.size() != 3) {
        throw Supertonic3Error::inferenceFailed("vector_estimator", name + " declares no 3-dimensional input 'noisy_latent'");
    }
    // checkedProduct gives no value on overflow, and the message then reports "more than" the
    // int64 maximum. The defaults give 24 × 6 = 144 channels.
    const std::optional<int64_t> channels = checkedProduct({config.ttl.latentDim, config.ttl.chunkCompressFactor});
    const DeclaredSizes modelChannels = declaredSizes(*input, 1);
    if (!channels || !modelChannels.holds(*channels)) {
        throw Supertonic3Error::configLoadFailed(
            "\"ttl\" latent_dim " + std::to_string(config.ttl.latentDim) + " \u00d7 chunk_compress_factor " +
            std::to_string(config.ttl.chunkCompressFactor) + " gives " +
            (channels ? std::to_string(*channels) : "more than " + std::to_string(std::numeric_limits<int64_t>::max())) +
            " latent channels, but " + name + " takes " + modelChannels.text());
    }
    // `frames` is the padded bucket length, because that is the size the estimator runs at.
    const DeclaredSizes modelFrames = declaredSizes(*input, 2);
    if (!modelFrames.holds(frames)) {
        throw Supertonic3Error::inferenceFailed(
            "vector_estimator", "latent length " + std::to_string(frames) + " is outside the " + modelFrames.text() +
                                    " frames " + name + " takes (" + config.latentLengthKeysText() + ")");
    }
    const std::vector<int64_t> shape{batch, *channels, frames};
    // Each dimension on its own may fit the merged spans while the combination is not among the
    // enumerated shapes, so the whole shape is checked last.
    if (!input->shapeConstraint.allows(shape, input->shape)) {
        throw Supertonic3Error::invalidTensorShape("vector_estimator", declaredShapeText(*input),
                                                   Supertonic3Error::bracketedList(shape));
    }
}

}  // namespace

// An empty uniform source is replaced with the system source, so sampling always has one.
Supertonic3Synthesizer::Supertonic3Synthesizer(std::shared_ptr<Supertonic3ModelStore> store,
                                               Supertonic3UnicodeProcessor processor,
                                               Supertonic3LatentSampler::UniformSource uniformSource)
    : store_(std::move(store)),
      processor_(std::move(processor)),
      uniformSource_(uniformSource ? std::move(uniformSource) : Supertonic3LatentSampler::systemUniformSource()) {}

// A speed of zero or below passes here; scaledDurations then divides by 0.05. NaN and infinite
// speeds are refused.
void Supertonic3Synthesizer::validateSettings(int totalSteps, float speed) {
    if (totalSteps < 0) {
        throw Supertonic3Error::invalidArgument("totalSteps", "must not be negative", std::to_string(totalSteps));
    }
    if (!std::isfinite(speed)) throw Supertonic3Error::invalidArgument("speed", "must be finite", decimalText(speed));
}

Supertonic3Audio Supertonic3Synthesizer::infer(const std::string& text, const std::string& language,
                                               const Supertonic3VoiceStyle& style, int totalSteps, float speed) const {
    // The settings are checked before encoding, so bad settings fail without running any model.
    validateSettings(totalSteps, speed);
    constexpr int64_t fixed = Supertonic3Constants::textTFixed;
    // Encodes a batch of one text, and only row 0 of the ids and mask is read.
    const auto encoded = processor_.encode({text}, {language});
    std::vector<int32_t> ids;
    // Ids outside the int32 range saturate at its ends instead of wrapping when narrowed.
    for (int64_t id : encoded.ids[0]) {
        ids.push_back(static_cast<int32_t>(std::clamp<int64_t>(id, std::numeric_limits<int32_t>::min(),
                                                              std::numeric_limits<int32_t>::max())));
    }
    // The encoded row must hold exactly textTFixed (128) ids, or int32Array throws a "tensor"
    // shape error.
    const MultiArray textIds = int32Array(ids, {1, fixed});
    const MultiArray textMask = float32Array(encoded.mask[0][0], {1, 1, fixed});
    const MultiArray styleTtl = float32Array(style.ttlValues, styleShape(style.ttlDims));
    const MultiArray styleDp = float32Array(style.dpValues, styleShape(style.dpDims));

    // The duration predictor and text encoder each take their model from the store at this point,
    // so a store unloaded in between fails the later stage.
    const auto durationOutputs = predict("duration_predictor", *store_->durationPredictor(),
                                         {{"text_ids", textIds}, {"text_mask", textMask}, {"style_dp", styleDp}});
    const std::vector<float> durations = scaledDurations(
        Supertonic3MultiArray::extractFloats(output(durationOutputs, "duration_predictor", "duration")), speed);

    const auto encoderOutputs = predict("text_encoder", *store_->textEncoder(),
                                        {{"text_ids", textIds}, {"text_mask", textMask}, {"style_ttl", styleTtl}});
    const MultiArray textEmb = output(encoderOutputs, "text_encoder", "text_emb");

    // The configuration is copied once, so every size below comes from the same values.
    const Supertonic3Config config = store_->config();
    const int64_t length = Supertonic3LatentSampler::latentLength(durations, config.ae.sampleRate,
                                                                  config.ae.baseChunkSize,
                                                                  config.ttl.chunkCompressFactor);
    // The store chooses the estimator and the bucket length `padded` (at least `length` when
    // padding applies) for this latent length.
    const auto [estimator, padded] = store_->vectorEstimator(length);
    // The batch is the number of durations. The check runs before sampleNoisyLatent, so no memory
    // is taken for a latent the model refuses.
    requireEstimatorTakes(*estimator, config, static_cast<int64_t>(durations.size()), padded);
    const auto latent = Supertonic3LatentSampler::sampleNoisyLatent(durations, config.ae.sampleRate,
                                                                    config.ae.baseChunkSize,
                                                                    config.ttl.chunkCompressFactor,
                                                                    config.ttl.latentDim, uniformSource_);
    const MultiArray xt = denoiseAt(*estimator, padded, latent, {textEmb, styleTtl, textMask}, totalSteps);
    const auto vocoderOutputs = predict("vocoder", *store_->vocoder(), {{"latent", xt}});
    std::vector<float> wav = Supertonic3MultiArray::extractFloats(output(vocoderOutputs, "vocoder", "wav"));
    // Only the first duration sets the output length, since one text was encoded.
    const float duration = durations.empty() ? 0.0f : durations.front();
    // For example, 1.2 s × 44,100 Hz gives 52,920 wanted samples. The float product is truncated
    // toward zero.
    const auto wanted = static_cast<int64_t>(duration * static_cast<float>(config.ae.sampleRate));
    // A shorter waveform is kept whole. A wanted count below 1 leaves the waveform uncut.
    const int64_t keep = std::min(static_cast<int64_t>(wav.size()), wanted);
    if (keep >= 1) wav.resize(static_cast<size_t>(keep));
    // The finite check runs after cropping, so only the samples that are returned are checked.
    requireFiniteSamples(wav, [](const std::string& detail) {
        return Supertonic3Error::inferenceFailed("vocoder", "output \"wav\": " + detail);
    });
    return {std::move(wav), duration, config.ae.sampleRate};
}

}  // namespace sonalith
