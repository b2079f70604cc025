/*
 * Writes a small English streaming set of model bundles to a folder. Each bundle is built with
 * ModelBundleBuilder by declaring inputs, chaining ops and naming outputs before write. The
 * encoder turns groups of mel frames into tone codes and bumps its caches, and the decoder echoes
 * the fed token. The joint, or the fused bundle that joins decoder and joint, one-hot encodes a
 * tone choice over 1025 logits. writeNemotronSet checks the chunk size, writes the bundles, a
 * tokenizer and optional metadata, and returns the names it wrote.
 */
#include "Support/NemotronModelSet.hpp"

#include "Support/EouModelSet.hpp"
#include "Support/ModelBundleBuilder.hpp"
#include "Support/TestFiles.hpp"
#include "Support/ToneModelOps.hpp"

#include <nlohmann/json.hpp>

#include <stdexcept>

namespace sonalith::testsupport {
namespace {

namespace fs = std::filesystem;
using B = ModelBundleBuilder;
using toneops::kBands;

// Mel frames carried ahead of each chunk; only the first 8 of them feed the encoder, so the
// carried frame at index 8 is never read.
constexpr int64_t kCarried = 9;
// Mel frames folded into one encoded frame; the chunk size must divide by it.
constexpr int64_t kGroup = 8;
constexpr int64_t kWidth = toneops::kToneFeatures;
constexpr int64_t kHidden = kNemotronDecoderHidden;
constexpr int64_t kLayers = 2;
// 1024 vocabulary entries plus the blank, which kBlank places at the last index, 1024.
constexpr int64_t kLogits = 1025;
constexpr float kBlank = 1024.0f;
const std::vector<int64_t> kChannelShape{1, 2, 4, 3};
const std::vector<int64_t> kTimeShape{1, 2, 3, 2};

// Declares each named output except the one equal to options.omitOutput, letting a test remove a
// single output from a bundle.
void addOutputs(B& b, const std::vector<std::string>& names, const NemotronSetOptions& options) {
    for (const auto& name : names) {
        if (name != options.omitOutput) b.output(name);
    }
}

// For the default C = 56: total = 65 input frames and frames = 7. Slicing [0, 8) and [9, 65) gives
// 8 + 56 = 64 grouped frames, one group more than the encoded frames, so the group before the
// chunk comes from carried frames.
fs::path writeEncoder(const fs::path& folder, const NemotronSetOptions& options) {
    const int64_t c = options.chunkMelFrames;
    const int64_t total = kCarried + c;
    const int64_t frames = c / kGroup;
    // Only the encoder uses the v1_0 dialect; the other bundles use the builder's default.
    B b(B::Dialect::v1_0);
    b.input("mel", "fp32", {1, kBands, total})
        .input("mel_length", "int32", {1})
        .input("cache_channel", "fp32", kChannelShape)
        .input("cache_time", "fp32", kTimeShape)
        .input("cache_len", "int32", {1});
    toneops::sliceTime(b, "mel", kBands, 0, kGroup, "context");
    toneops::sliceTime(b, "mel", kBands, kCarried, total, "chunk");
    b.op("concat", {{"values", "(context, chunk)"}, {"axis", b.intScalar(2)}, {"interleave", b.boolScalar(false)}},
         {{"grouped_mel", "fp32", {1, kBands, total - 1}}});
    toneops::addToneCodes(b, "grouped_mel", frames, kGroup);
    // An int8 blob of three ones is dequantized below with scale 1, or 0 when zeroEncoder is set,
    // so multiplying by it either passes the tone codes through or zeroes all of "encoded".
    const std::string scale = b.blobValue("int8", {1, kWidth, 1}, {1, 1, 1});
    b.raw("tensor<fp32, [1, 3, 1]> output_scale = constexpr_affine_dequantize()[axis = tensor<int32, []>(1), "
          "name = tensor<string, []>(\"output_scale\"), quantized_data = " + scale +
          ", scale = tensor<fp32, []>(" + (options.zeroEncoder ? std::string("0x0p+0") : std::string("0x1p+0")) +
          "), zero_point = tensor<int8, []>(0)]")
        .op("mul", {{"x", "tone_codes"}, {"y", "output_scale"}}, {{"encoded", "fp32", {1, kWidth, frames}}})
        .op("add", {{"x", "cache_channel"}, {"y", b.floatScalar(1.0f)}}, {{"cache_channel_out", "fp32", kChannelShape}})
        .op("identity", {{"x", "cache_time"}}, {{"cache_time_out", "fp32", kTimeShape}})
        .op("add", {{"x", "cache_len"}, {"y", b.intScalar(1)}}, {{"cache_len_out", "int32", {1}}});
    // cache_len_out is always built but left out of the outputs when omitCacheLenOut is set, so a
    // test can see a bundle without it.
    std::vector<std::string> outputs{"encoded", "cache_channel_out", "cache_time_out"};
    if (!options.omitCacheLenOut) outputs.push_back("cache_len_out");
    addOutputs(b, outputs, options);
    // The encoder bundle sits one folder down, which is why writeNemotronSet reports it as a path
    // relative to the set folder rather than as a file name.
    fs::create_directories(folder / "encoder");
    return b.write(folder / "encoder" / "encoder_int8.mlmodelc");
}

// "token", "token_length", "h_in", "c_in" -> "decoder_step" [1, 8, 1], "decoder_out", "h_out", "c_out".
void addPrediction(B& b, int steps) {
    // The embedding has 1 on channel 0 only, so multiplying by the fed token puts the token id on
    // channel 0 of decoder_step and zeros on the other 7.
    std::vector<float> embedding(kHidden, 0.0f);
    embedding[0] = 1.0f;
    b.input("token", "int32", {1, 1})
        .input("token_length", "int32", {1})
        .input("h_in", "fp32", {kLayers, 1, kHidden})
        .input("c_in", "fp32", {kLayers, 1, kHidden})
        .constFloats("embedding", "fp32", {1, kHidden, 1}, embedding)
        .op("cast", {{"x", "token"}, {"dtype", b.string("fp32")}}, {{"fed", "fp32", {1, 1}}})
        .op("mul", {{"x", "fed"}, {"y", "embedding"}}, {{"decoder_step", "fp32", {1, kHidden, 1}}})
        .op("mul", {{"x", "h_in"}, {"y", b.floatScalar(0.5f)}}, {{"h_half", "fp32", {kLayers, 1, kHidden}}})
        .op("add", {{"x", "h_half"}, {"y", "fed"}}, {{"h_out", "fp32", {kLayers, 1, kHidden}}})
        .op("add", {{"x", "c_in"}, {"y", b.floatScalar(1.0f)}}, {{"c_out", "fp32", {kLayers, 1, kHidden}}});
    // Extra decoder steps are zero columns appended after the first. For example, steps = 3 adds a
    // [1, 8, 2] block of 16 zeros, giving decoder_out [1, 8, 3]. A value of 1 or less takes the
    // identity branch and gives a single step.
    if (steps > 1) {
        b.constFloats("later_steps", "fp32", {1, kHidden, steps - 1}, std::vector<float>(size_t(kHidden * (steps - 1)), 0.0f))
            .op("concat", {{"values", "(decoder_step, later_steps)"}, {"axis", b.intScalar(2)}, {"interleave", b.boolScalar(false)}},
                {{"decoder_out", "fp32", {1, kHidden, steps}}});
    } else {
        b.op("identity", {{"x", "decoder_step"}}, {{"decoder_out", "fp32", {1, kHidden, 1}}});
    }
}

// The choice goes through addChanceOfFailure only for a positive jointFailureProbability. The
// final float choice is then cast to an int32 id and one-hot encoded into 1025 logits, with 1 at
// that id and 0 elsewhere.
void addLogits(B& b, const std::string& encoder, const std::string& decoder, const NemotronSetOptions& options) {
    toneops::addToneChoice(b, encoder, decoder, kBlank, kBlank, "blank");
    std::string chosen = "tone_choice";
    if (options.jointFailureProbability > 0.0f) {
        toneops::addChanceOfFailure(b, chosen, options.jointFailureProbability);
        chosen = "maybe_failed";
    }
    b.op("cast", {{"x", chosen}, {"dtype", b.string("int32")}}, {{"choice_id", "int32", {1, 1, 1}}})
        .op("one_hot", {{"indices", "choice_id"}, {"one_hot_vector_size", b.intScalar(int32_t(kLogits))}, {"axis", b.intScalar(-1)},
                        {"on_value", b.floatScalar(1.0f)}, {"off_value", b.floatScalar(0.0f)}},
            {{"logits", "fp32", {1, 1, 1, kLogits}}});
}

fs::path writeDecoder(const fs::path& folder, const NemotronSetOptions& options) {
    B b;
    addPrediction(b, options.decoderSteps);
    addOutputs(b, {"decoder_out", "h_out", "c_out"}, options);
    return b.write(folder / "decoder.mlmodelc");
}

fs::path writeJoint(const fs::path& folder, const NemotronSetOptions& options) {
    B b;
    b.input("encoder", "fp32", {1, kWidth, 1}).input("decoder", "fp32", {1, kHidden, 1});
    addLogits(b, "encoder", "decoder", options);
    // A bundle needs one output at least.
    b.output(options.omitOutput == "logits" ? "tone_choice" : "logits");
    return b.write(folder / "joint.mlmodelc");
}

// Builds a one-step prediction and feeds its decoder_step straight into the joint logic, so
// logits, h_out and c_out come from one bundle; decoder_out is built but not declared as an
// output.
fs::path writeFused(const fs::path& folder, const NemotronSetOptions& options) {
    B b;
    addPrediction(b, 1);
    b.input("encoder", "fp32", {1, kWidth, 1});
    addLogits(b, "encoder", "decoder_step", options);
    addOutputs(b, {"logits", "h_out", "c_out"}, options);
    return b.write(folder / "decoder_joint.mlmodelc");
}

}  // namespace

// A positive metadataTotalMelFrames replaces the true 9 + C input length, letting a test write
// metadata that disagrees with the encoder. chunk_ms counts 10 ms per mel frame, so C = 56 gives
// 560. nlohmann::json sorts object keys, so the dump is in alphabetical order, not the order
// listed here.
std::string nemotronMetadataText(const NemotronSetOptions& options) {
    const int64_t total = options.metadataTotalMelFrames > 0 ? options.metadataTotalMelFrames : kCarried + options.chunkMelFrames;
    const nlohmann::json json{{"sample_rate", 16000},
                              {"mel_features", kBands},
                              {"chunk_mel_frames", options.chunkMelFrames},
                              {"chunk_ms", options.chunkMelFrames * 10},
                              {"pre_encode_cache", kCarried},
                              {"total_mel_frames", total},
                              {"vocab_size", 1024},
                              {"blank_idx", 1024},
                              {"encoder_dim", kWidth},
                              {"decoder_hidden", kHidden},
                              {"decoder_layers", kLayers},
                              {"cache_channel_shape", kChannelShape},
                              {"cache_time_shape", kTimeShape}};
    return json.dump(2);
}

std::vector<std::string> writeNemotronSet(const fs::path& folder, const NemotronSetOptions& options) {
    // Rejects any chunk size below 8, including zero and negatives, and any that leaves a
    // remainder when divided by 8, before anything is written.
    if (options.chunkMelFrames < kGroup || options.chunkMelFrames % kGroup != 0) {
        throw std::invalid_argument("chunkMelFrames must be a positive multiple of 8");
    }
    fs::create_directories(folder);
    // The list starts with the encoder's relative path with forward slashes,
    // "encoder/encoder_int8.mlmodelc", followed by bare bundle names in write order.
    std::vector<std::string> written{
        fs::relative(writeEncoder(folder, options), folder).generic_string(),
        writeDecoder(folder, options).filename().string(),
        writeJoint(folder, options).filename().string(),
    };
    if (options.writeFused) written.push_back(writeFused(folder, options).filename().string());
    // The tokenizer reuses the end-of-utterance vocabulary with its "1024" entry removed, since
    // 1024 is the blank in this set.
    nlohmann::json vocabulary = nlohmann::json::parse(eouVocabularyText());
    vocabulary.erase("1024");
    writeFile(folder / "tokenizer.json", vocabulary.dump());
    written.push_back("tokenizer.json");
    if (options.writeMetadata) {
        writeFile(folder / "metadata.json", nemotronMetadataText(options));
        written.push_back("metadata.json");
    }
    return written;
}

}  // namespace sonalith::testsupport
