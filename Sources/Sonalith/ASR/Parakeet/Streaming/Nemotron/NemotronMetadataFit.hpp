#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace sonalith {

namespace ml {
class Model;
}
struct NemotronStreamingConfig;
struct NemotronMultilingualStreamingConfig;

// The sizes of a Nemotron "metadata.json" that shape the encoder's inputs, the carried mel
// frames and caches, the decoder state and the chunks the audio is cut into, and the blank token
// the joint must be able to choose. Both the English and the multilingual sets describe them with
// the same keys.
struct NemotronMetadataSizes {
    int64_t melFeatures = 0;
    int64_t chunkMelFrames = 0;
    int64_t preEncodeCache = 0;
    int64_t totalMelFrames = 0;
    int64_t encoderDim = 0;
    int64_t decoderLayers = 0;
    int64_t decoderHidden = 0;
    std::vector<int64_t> cacheChannelShape;
    std::vector<int64_t> cacheTimeShape;
    int64_t blankIdx = 0;

    static NemotronMetadataSizes of(const NemotronStreamingConfig& config);
    static NemotronMetadataSizes of(const NemotronMultilingualStreamingConfig& config);
};

// The metadata sizes the mel copies, the caches, the decoder state and the chunk buffer. Sizes
// that the encoder does not take would write outside the arrays, fail every chunk, drop audio
// or (as a wrapped product) cut chunks of no samples, so they fail the load instead.
//
// Throws ASRError processingFailed "metadata.json does not fit the encoder: " and the reason
// when a size is not positive or the carried frames outnumber the input; when the encoder has
// no "mel" input or declares another shape for it (and, for an encoder without state, for
// "cache_channel" and "cache_time"); when a chunk holds more new frames than the mel input
// leaves after the carried ones; or when a size cannot be counted (the mel length is fed as a
// 32-bit integer and every array's element count must fit in 64 bits).
void requireMetadataFitsEncoder(const NemotronMetadataSizes& sizes, const ml::Model& encoder, bool stateful);

// One loaded decode model (prediction network, joint or a fused one) and its file stem, which
// messages name; a null model is one the set does not have.
struct NemotronDecodeModel {
    const char* name;
    const ml::Model* model;
};

// The decoder state and the encoder frame the recogniser makes from the metadata must be what
// the decode models take: where a model declares them, "h_in" and "c_in" take [decoder_layers,
// 1, decoder_hidden] and "encoder" takes [1, encoder_dim, 1]. Throws ASRError processingFailed
// "metadata.json does not fit the <name>: \"h_in\" takes <shape>, the metadata gives <shape>".
// Where a model declares the length of its "logits", blank_idx must be one of them: a blank the
// joint can never choose makes every step emit a token. Throws the same error with "blank_idx
// <n> is not one of the <count> tokens of \"logits\"".
void requireMetadataFitsDecodeModels(const NemotronMetadataSizes& sizes, std::initializer_list<NemotronDecodeModel> models);

// Token and prompt ids of the metadata are fed to the models as 32-bit integers. Throws
// ASRError processingFailed "metadata.json value does not fit in 32 bits: <key> = <value>".
void requireMetadataIdFits32Bits(const std::string& key, int64_t value);

// The settings that are no sizes, checked before any model is read. The recogniser hears 16 kHz
// audio whatever the model was made for, so "sample_rate" must be 16000. "vocab_size" must be
// positive and "blank_idx" from 0 to "vocab_size": a blank the joint never chooses makes every
// step emit the true blank as a token. In the multilingual set, "num_prompts" must be positive
// and every prompt id ("default_prompt_id", each "prompt_dictionary" value) below it, since the
// encoder knows no other prompt. Throws ASRError processingFailed "metadata.json <key> must be
// <rule> (got <value>)".
void requireMetadataSettingsInRange(const NemotronStreamingConfig& config);
void requireMetadataSettingsInRange(const NemotronMultilingualStreamingConfig& config);

// The samples of one chunk: `chunkMelFrames` × 160 (a 10 ms mel hop at 16 kHz). Throws ASRError
// processingFailed "metadata.json chunk_mel_frames <n> x 160 is not a sample count" for a
// negative or wrapping product.
int64_t nemotronChunkSamples(int64_t chunkMelFrames);

}  // namespace sonalith
