/*
 * Checks a Nemotron metadata.json against its own limits and against the loaded encoder and decode
 * models before any audio runs, so a bad size fails the load with ASRError::processingFailed
 * rather than failing a chunk. Sizes reach the checks from either config type through one
 * template. Every failure names the key, the value and the model it does not fit. The encoder
 * checks run in a set order: positive sizes, then countable products, then declared input shapes,
 * then the room a chunk has in the mel input.
 */
#include "Sonalith/ASR/Parakeet/Streaming/Nemotron/NemotronMetadataFit.hpp"

#include "Platform/Base/PrintableText.hpp"
#include "Platform/ModelRuntime/Model.hpp"
#include "Platform/ModelRuntime/Tensor.hpp"
#include "Sonalith/ASR/Parakeet/ASRError.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/Nemotron/NemotronMultilingualStreamingConfig.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/Nemotron/NemotronStreamingConfig.hpp"
#include "Sonalith/Shared/CheckedArithmetic.hpp"

#include <string>

namespace sonalith {
namespace {

using ml::shapeText;

// 160 samples at 16 kHz is the 10 ms mel hop, so one chunk spans chunk_mel_frames times 160
// samples.
constexpr int64_t kSamplesPerMelFrame = 160;
// The recogniser converts what it is given to this rate and cuts mel frames of it.
constexpr int64_t kHeardSampleRateHz = 16000;

// Every fit failure goes through here, so all messages share one prefix naming metadata.json and
// the model, which defaults to the encoder.
[[noreturn]] void misfit(const std::string& detail, const std::string& modelName = "encoder") {
    throw ASRError::processingFailed("metadata.json does not fit the " + modelName + ": " + detail);
}

bool allPositive(const std::vector<int64_t>& shape) {
    // An empty shape counts as a failure, not as a scalar, so a cache shape the metadata left
    // empty fails the load.
    if (shape.empty()) return false;
    for (const int64_t size : shape) {
        if (size < 1) return false;
    }
    return true;
}

void requirePositiveSizes(const NemotronMetadataSizes& s) {
    // A pre_encode_cache of 0 (no carried frames) is allowed. A total_mel_frames below
    // pre_encode_cache is not, since it would leave negative room for the chunk. The message lists
    // every size, not only the failing one.
    if (s.melFeatures < 1 || s.chunkMelFrames < 1 || s.preEncodeCache < 0 || s.totalMelFrames < s.preEncodeCache ||
        s.totalMelFrames < 1 || s.encoderDim < 1 || s.decoderLayers < 1 || s.decoderHidden < 1 ||
        !allPositive(s.cacheChannelShape) || !allPositive(s.cacheTimeShape)) {
        misfit("mel_features " + std::to_string(s.melFeatures) + ", chunk_mel_frames " + std::to_string(s.chunkMelFrames) +
               ", pre_encode_cache " + std::to_string(s.preEncodeCache) + ", total_mel_frames " +
               std::to_string(s.totalMelFrames) + ", encoder_dim " + std::to_string(s.encoderDim) + ", decoder " +
               std::to_string(s.decoderLayers) + " x " + std::to_string(s.decoderHidden) + ", caches " +
               shapeText(s.cacheChannelShape) + " and " + shapeText(s.cacheTimeShape));
    }
}

void requireDeclaredShapeAllows(const ml::FeatureDescription& input, const std::vector<int64_t>& shape,
                                const std::string& modelName) {
    // The declared constraint decides, given both the metadata's shape and the shape the model
    // declares.
    if (!input.shapeConstraint.allows(shape, input.shape)) {
        misfit("\"" + input.name + "\" takes " + shapeText(input.shape) + ", the metadata gives " + shapeText(shape), modelName);
    }
}

void requireInput(const ml::Model& encoder, const char* name, const std::vector<int64_t>& shape) {
    const ml::FeatureDescription* input = encoder.modelDescription().input(name);
    // An encoder without the named input fails the load. This differs from the decode models,
    // whose undeclared inputs are skipped.
    if (input == nullptr) misfit("it has no input \"" + std::string(name) + "\"");
    requireDeclaredShapeAllows(*input, shape, "encoder");
}

// A flexible encoder may accept any length, so the declared shapes alone do not keep the
// sizes countable.
void requireCountableSizes(const NemotronMetadataSizes& s) {
    // This is checked apart from the products because the mel length reaches the model as a 32-bit
    // value; 2^31 frames would not fit.
    if (s.totalMelFrames > INT32_MAX) {
        misfit("total_mel_frames " + std::to_string(s.totalMelFrames) + " does not fit the 32-bit \"mel_length\"");
    }
    const std::vector<std::vector<int64_t>> arrays{{1, s.melFeatures, s.totalMelFrames},
                                                   s.cacheChannelShape,
                                                   s.cacheTimeShape,
                                                   {s.decoderLayers, 1, s.decoderHidden},
                                                   {1, s.encoderDim, 1}};
    // checkedProduct must be able to form the element count of each array the recogniser allocates
    // from these sizes.
    for (const auto& shape : arrays) {
        if (!checkedProduct(shape)) misfit("an array of shape " + shapeText(shape) + " is too large to count");
    }
}

// The chunk's new frames go behind the carried ones in the one mel input the encoder takes;
// frames past its end would be dropped unheard.
void requireChunkFitsInput(const NemotronMetadataSizes& s) {
    // This is never negative here, because requirePositiveSizes has already rejected a total below
    // the carried frames. With 121 total and 9 carried, room is 112: a chunk of 112 fits and 113
    // fails.
    const int64_t room = s.totalMelFrames - s.preEncodeCache;
    if (s.chunkMelFrames > room) {
        misfit("chunk_mel_frames " + std::to_string(s.chunkMelFrames) + " is more than the " + std::to_string(room) +
               " frames the mel input holds after pre_encode_cache " + std::to_string(s.preEncodeCache));
    }
}

// The last size of a fixed "logits" output counts the tokens the joint chooses among.
void requireBlankAmongLogits(const ml::ModelDescription& description, int64_t blankIdx, const std::string& modelName) {
    const ml::FeatureDescription* logits = description.output("logits");
    // A missing, flexible or rank-less "logits" gives no token count, so the blank is not checked
    // against it.
    if (logits == nullptr || logits->shapeConstraint.kind != ml::ShapeConstraint::Kind::fixed || logits->shape.empty()) return;
    const int64_t tokens = logits->shape.back();
    // A fixed last size of 13088 allows blank_idx 0 to 13087. A declared size of 0 or less is not
    // taken as a count.
    if (tokens > 0 && (blankIdx < 0 || blankIdx >= tokens)) {
        misfit("blank_idx " + std::to_string(blankIdx) + " is not one of the " + std::to_string(tokens) + " tokens of \"logits\"",
               modelName);
    }
}

[[noreturn]] void outOfRange(const std::string& key, int64_t value, const std::string& rule) {
    throw ASRError::processingFailed("metadata.json " + key + " must be " + rule + " (got " + std::to_string(value) + ")");
}

// Both metadata types name these settings alike.
template <typename Config>
void requireCommonSettingsInRange(const Config& config) {
    if (config.sampleRate != kHeardSampleRateHz) {
        outOfRange("sample_rate", config.sampleRate, std::to_string(kHeardSampleRateHz) + ", the rate the recogniser hears");
    }
    if (config.vocabSize < 1) outOfRange("vocab_size", config.vocabSize, "positive");
    // blank_idx may equal vocab_size, which places the blank just past the vocabulary. With
    // vocab_size 13087, 13087 passes and 13088 fails.
    if (config.blankIdx < 0 || config.blankIdx > config.vocabSize) {
        outOfRange("blank_idx", config.blankIdx, "from 0 to vocab_size " + std::to_string(config.vocabSize));
    }
}

// Both metadata types name these sizes alike.
template <typename Config>
NemotronMetadataSizes sizesOf(const Config& config) {
    // The braces follow the declaration order of NemotronMetadataSizes. Reordering either side
    // swaps sizes of the same type without any compile error.
    return {config.melFeatures,   config.chunkMelFrames, config.preEncodeCache,    config.totalMelFrames, config.encoderDim,
            config.decoderLayers, config.decoderHidden,  config.cacheChannelShape, config.cacheTimeShape, config.blankIdx};
}

}  // namespace

NemotronMetadataSizes NemotronMetadataSizes::of(const NemotronStreamingConfig& config) { return sizesOf(config); }

NemotronMetadataSizes NemotronMetadataSizes::of(const NemotronMultilingualStreamingConfig& config) { return sizesOf(config); }

void requireMetadataFitsEncoder(const NemotronMetadataSizes& sizes, const ml::Model& encoder, bool stateful) {
    // Positivity is checked first because the later checks form products and subtract
    // pre_encode_cache, and they rely on no size being negative.
    requirePositiveSizes(sizes);
    requireCountableSizes(sizes);
    requireInput(encoder, "mel", {1, sizes.melFeatures, sizes.totalMelFrames});
    // Only an encoder without state has its cache inputs checked.
    if (!stateful) {
        requireInput(encoder, "cache_channel", sizes.cacheChannelShape);
        requireInput(encoder, "cache_time", sizes.cacheTimeShape);
    }
    // This runs last, once the mel input shape is known to fit, so the room it measures is the
    // encoder's real frame budget.
    requireChunkFitsInput(sizes);
}

void requireMetadataFitsDecodeModels(const NemotronMetadataSizes& sizes, std::initializer_list<NemotronDecodeModel> models) {
    const std::vector<int64_t> state{sizes.decoderLayers, 1, sizes.decoderHidden};
    const std::vector<int64_t> frame{1, sizes.encoderDim, 1};
    for (const NemotronDecodeModel& entry : models) {
        if (entry.model == nullptr) continue;
        const ml::ModelDescription& description = entry.model->modelDescription();
        // "h_in" and "c_in" share the decoder state shape. Each input is checked only where the
        // model declares it.
        for (const auto& [input, shape] : {std::pair{"h_in", &state}, std::pair{"c_in", &state}, std::pair{"encoder", &frame}}) {
            if (const ml::FeatureDescription* declared = description.input(input)) {
                requireDeclaredShapeAllows(*declared, *shape, entry.name);
            }
        }
        requireBlankAmongLogits(description, sizes.blankIdx, entry.name);
    }
}

void requireMetadataSettingsInRange(const NemotronStreamingConfig& config) { requireCommonSettingsInRange(config); }

void requireMetadataSettingsInRange(const NemotronMultilingualStreamingConfig& config) {
    requireCommonSettingsInRange(config);
    if (config.numPrompts < 1) outOfRange("num_prompts", config.numPrompts, "positive");
    // This is built only after num_prompts is known to be positive, so the upper bound is at least
    // 0. With 128 prompts, ids 0 to 127 pass.
    const std::string promptRule =
        "from 0 to " + std::to_string(config.numPrompts - 1) + ", as num_prompts is " + std::to_string(config.numPrompts);
    const auto requirePrompt = [&](const std::string& key, int64_t id) {
        if (id < 0 || id >= config.numPrompts) outOfRange(key, id, promptRule);
    };
    requirePrompt("default_prompt_id", config.defaultPromptId);
    // printableText is applied to the language code only for the message; the value checked is the
    // id the code maps to.
    for (const auto& [code, id] : config.promptDictionary) requirePrompt("prompt_dictionary[\"" + printableText(code) + "\"]", id);
}

void requireMetadataIdFits32Bits(const std::string& key, int64_t value) {
    // Both ends are inclusive: -2147483648 and 2147483647 pass.
    if (value < INT32_MIN || value > INT32_MAX) {
        throw ASRError::processingFailed("metadata.json value does not fit in 32 bits: " + key + " = " + std::to_string(value));
    }
}

int64_t nemotronChunkSamples(int64_t chunkMelFrames) {
    // 112 frames give 17920 samples. A negative frame count or a product past 64 bits leaves
    // checkedProduct empty and throws.
    const auto samples = checkedProduct({chunkMelFrames, kSamplesPerMelFrame});
    if (!samples) {
        throw ASRError::processingFailed("metadata.json chunk_mel_frames " + std::to_string(chunkMelFrames) + " x " +
                                         std::to_string(kSamplesPerMelFrame) + " is not a sample count");
    }
    return *samples;
}

}  // namespace sonalith
