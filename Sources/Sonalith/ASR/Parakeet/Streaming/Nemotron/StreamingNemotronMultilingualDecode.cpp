// Greedy RNN-T decoding of one chunk's frames by the first layout the variant ships, and the
// emission of each token (stream, timing, language).
#include "Sonalith/ASR/Parakeet/ASRError.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/Nemotron/NemotronMultilingualArrays.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronMultilingualImpl.hpp"

#include <cstdlib>

namespace sonalith {
namespace {

using ml::MultiArray;
using ml::MultiArrayDataType;
using Arrays = NemotronMultilingualArrays;

// Caps the symbol steps per encoder frame at 10. If the decoder never chooses blank, at most 10
// tokens come from one frame before moving on.
constexpr int kMaxSymbolsPerFrame = 10;
// Each encoder frame spans 80 ms. A token at absolute frame 25 is timed from 2.0 s to 2.08 s.
constexpr double kSecondsPerFrame = 0.08;
// The required last dimension of "encoder_proj", checked in `decodeChunk`.
constexpr int64_t kProjectionWidth = 640;

// The last field is true, so the bare decoder and joint use their stored prediction options in
// this frame loop.
const MultilingualStepFailures kFrameLoopFailures{"B3+B1 fused decoder_joint_noencproj failed", "Triple-fused decoder_joint_argmax failed",
                                                  "Fused decoder_joint failed", "Decoder failed", "Joint failed", true};

struct Outputs {
    const MultiArray* first;
    const MultiArray* h;
    const MultiArray* c;
};

// "token_id" is checked for a value by `tokenOf`; logits and decoder outputs must hold one.
Outputs require(const ml::DictionaryFeatureProvider& out, const char* first, const char* failure) {
    // "token_id" must be Int32 and may be empty here, because `tokenOf` reports emptiness itself.
    // Logits or "decoder_out", "h_out" and "c_out" must be float arrays with at least one element.
    const bool isTokenId = std::string_view(first) == "token_id";
    return {
        &requireOutput(out, first, isTokenId ? outputTypes::int32 : outputTypes::floats, isTokenId ? 0 : 1, failure),
        &requireOutput(out, "h_out", outputTypes::floats, 1, failure),
        &requireOutput(out, "c_out", outputTypes::floats, 1, failure)};
}

// A fused argmax model gives the token as its first element. Logits give the index of their
// largest value, after checking they are Float32 or Float16.
int64_t tokenOf(const MultiArray& chosen, bool isTokenId) {
    if (isTokenId) {
        if (chosen.count() < 1) throw ASRError::processingFailed("\"token_id\" is empty");
        return static_cast<int64_t>(chosen[0]);
    }
    requireFloatArray(chosen, "logits");
    return Arrays::findMaxIndex(chosen);
}

// Decodes a single id. A language tag comes back rewrapped in angle brackets, e.g. a detected "de"
// gives "<de>", plain text comes back as is, and an id that decodes to nothing gives no value.
std::optional<std::string> tokenizerPiece(int64_t id, const NemotronMultilingualTokenizer& tokenizer) {
    const auto decoded = tokenizer.decode({id});
    if (decoded.detectedLanguage) return "<" + *decoded.detectedLanguage + ">";
    if (!decoded.text.empty()) return decoded.text;
    return std::nullopt;
}

}  // namespace

const MultiArray& requireOutput(const ml::DictionaryFeatureProvider& out, const std::string& name, ElementTypes types,
                                int64_t minCount, const std::string& failure) {
    // A missing output throws the caller's message alone. A wrong type throws a message naming the
    // output and both types. Any other fault appends its description to the caller's message.
    return checkedOutput(out, name, types, minCount, [&](const ModelOutputFault& fault) {
        if (fault.isMissing()) return ASRError::processingFailed(failure);
        if (fault.kind == ModelOutputFault::Kind::wrongType) {
            return ASRError::processingFailed("\"" + name + "\" must be " + fault.expectedTypes + " (got " +
                                              fault.foundType + ")");
        }
        return ASRError::processingFailed(failure + ": " + fault.description());
    });
}

void requireFloatArray(const MultiArray& array, const std::string& name) {
    if (array.dataType() != MultiArrayDataType::Float32 && array.dataType() != MultiArrayDataType::Float16) {
        throw ASRError::processingFailed("\"" + name + "\" must be Float32 or Float16 (got " + ml::toString(array.dataType()) + ")");
    }
}

MultiArray tokenInput(OptionalArray& reusable, int64_t token) {
    // Starts from the reusable array when there is one, otherwise a new [1, 1] Int32. Then it
    // writes the token at element 0.
    MultiArray array = reusable ? *reusable : MultiArray({1, 1}, MultiArrayDataType::Int32);
    array.setValue(0, double(token));
    return array;
}

// Gives the reusable array, or a new [1] Int32 holding 1, since exactly one token is fed per step.
MultiArray tokenLengthInput(const OptionalArray& reusable) {
    if (reusable) return *reusable;
    MultiArray array({1}, MultiArrayDataType::Int32);
    array.data<int32_t>()[0] = 1;
    return array;
}

// Picks by priority. B3+B1 is chosen only when this frame has a projected step; then come B2, B1
// and the bare decoder with joint. No value means no layout can run.
std::optional<MultilingualDecodePath> chooseDecodePath(const StreamingNemotronMultilingualAsrManager::Impl& impl, bool hasProjectedStep) {
    if (impl.decoderJointNoEncProj && hasProjectedStep) return MultilingualDecodePath::b3b1;
    if (impl.decoderJointArgmax) return MultilingualDecodePath::b2;
    if (impl.decoderJoint) return MultilingualDecodePath::b1;
    if (impl.decoder && impl.joint) return MultilingualDecodePath::bare;
    return std::nullopt;
}

// Runs one greedy step and returns the chosen token with the new LSTM state. All layouts share the
// token, length and state inputs. B3+B1 adds "encoder_proj" and the rest add "encoder".
MultilingualSymbolStep runSymbolStep(const StreamingNemotronMultilingualAsrManager::Impl& impl, MultilingualDecodePath path,
                                     const MultiArray& token, const MultiArray& length, const MultiArray& h, const MultiArray& c,
                                     const MultiArray& encoderStep, const OptionalArray& projectedStep,
                                     const MultilingualStepFailures& failures) {
    ml::DictionaryFeatureProvider inputs({{"token", token}, {"token_length", length}, {"h_in", h}, {"c_in", c}});
    switch (path) {
    case MultilingualDecodePath::b3b1: {
        inputs.set("encoder_proj", *projectedStep);
        const auto out = predictWith(*impl.decoderJointNoEncProj, inputs, impl.decoderJointNoEncProjPredictionOptions);
        const Outputs o = require(out, "logits", failures.b3b1);
        return {tokenOf(*o.first, false), *o.h, *o.c};
    }
    case MultilingualDecodePath::b2: {
        inputs.set("encoder", encoderStep);
        const auto out = predictWith(*impl.decoderJointArgmax, inputs, impl.decoderJointArgmaxPredictionOptions);
        const Outputs o = require(out, "token_id", failures.b2);
        return {tokenOf(*o.first, true), *o.h, *o.c};
    }
    case MultilingualDecodePath::b1: {
        inputs.set("encoder", encoderStep);
        const auto out = predictWith(*impl.decoderJoint, inputs, impl.decoderJointPredictionOptions);
        const Outputs o = require(out, "logits", failures.b1);
        return {tokenOf(*o.first, false), *o.h, *o.c};
    }
    case MultilingualDecodePath::bare: break;
    }
    const OptionalOptions none;
    // The bare path feeds the sliced "decoder_out" into the joint, and uses stored options only
    // when the failure set asks for it.
    const auto out = predictWith(*impl.decoder, inputs, failures.bareUsesStoredOptions ? impl.decoderPredictionOptions : none);
    const Outputs o = require(out, "decoder_out", failures.decoder);
    const auto joint = predictWith(*impl.joint,
                                   ml::DictionaryFeatureProvider({{"encoder", encoderStep}, {"decoder", Arrays::sliceDecoderOutput(*o.first)}}),
                                   failures.bareUsesStoredOptions ? impl.jointPredictionOptions : none);
    const MultiArray& logits = requireOutput(joint, "logits", outputTypes::floats, 1, failures.joint);
    return {tokenOf(logits, false), *o.h, *o.c};
}

void StreamingNemotronMultilingualAsrManager::Impl::decodeChunk(MultilingualChunkStage& stage, const MultiArray& encoded,
                                                                const OptionalArray& encoderProj, int64_t frames) {
    if (frames <= 0) return;
    // Speculative blank decoding needs all of these: it not being disabled, the batched joint, a
    // plain decoder and projected encoder output. It then handles every frame of the chunk and the
    // loop below is skipped.
    const bool speculative = !smartSpeculativeExplicitlyDisabled() && jointNoEncProjBatched && decoder && encoderProj;
    if (encoderProj && (speculative || decoderJointNoEncProj)) {
        requireFloatArray(*encoderProj, "encoder_proj");
        // Checks only rank, width and length. For 13 frames, the shape must have rank 3, a last
        // dimension of 640 and at least 13 time steps.
        if (encoderProj->shape().size() != 3 || encoderProj->shape()[2] != kProjectionWidth || encoderProj->shape()[1] < frames) {
            throw ASRError::processingFailed("Encoder output \"encoder_proj\" must be [1, T, 640] for " + std::to_string(frames) + " frames");
        }
    }
    if (speculative) {
        runSpeculativeBlankDecodeV2(stage, encoded, *encoderProj, frames);
        return;
    }
    for (int64_t t = 0; t < frames; ++t) {
        // Reuses the preallocated step array when present, filling it for frame `t`; otherwise it
        // extracts a new one.
        MultiArray step = encoderStepBuf ? *encoderStepBuf : Arrays::extractEncoderStep(encoded, t);
        if (encoderStepBuf) Arrays::fillEncoderStep(step, encoded, t);
        OptionalArray projected;
        if (encoderProj && decoderJointNoEncProj) {
            projected = encoderProjStepBuf ? *encoderProjStepBuf : Arrays::extractEncoderProjStep(*encoderProj, t);
            if (encoderProjStepBuf) Arrays::fillEncoderProjStep(*projected, *encoderProj, t);
        }
        // The environment variable is read on every frame. When it is set, each step builds new
        // token and length arrays instead of reusing the buffers.
        const bool reuseTokens = std::getenv("SONALITH_DISABLE_TOKEN_PREALLOC") == nullptr;
        OptionalArray noBuffer;
        for (int symbols = 0; symbols < kMaxSymbolsPerFrame; ++symbols) {
            const MultiArray token = tokenInput(reuseTokens ? tokenInputBuf : noBuffer, stage.token);
            const MultiArray length = tokenLengthInput(reuseTokens ? tokenLenBuf : noBuffer);
            const auto path = chooseDecodePath(*this, projected.has_value());
            if (!path) throw ASRError::processingFailed(kNoDecodePath);
            MultilingualSymbolStep result = runSymbolStep(*this, *path, token, length, stage.h, stage.c, step, projected, kFrameLoopFailures);
            // On blank, the step's new state is dropped, so `stage.h`/`stage.c` stay at the output
            // of the last emitted token.
            if (result.token == config.blankIdx) break;
            emitToken(stage, result.token, t, result.h, result.c);
        }
    }
}

void StreamingNemotronMultilingualAsrManager::Impl::emitToken(MultilingualChunkStage& stage, int64_t token, int64_t frameInChunk,
                                                              const MultiArray& hOut, const MultiArray& cOut) const {
    // Only ids from 0 to INT32_MAX are accepted, because the token is later narrowed to int32.
    if (token < 0 || token > INT32_MAX) throw ASRError::processingFailed("Decoder chose token " + std::to_string(token));
    stage.newTokens.push_back(token);
    // Language tags go into the token stream but get no timing, so they leave no gap or entry in
    // the timed output.
    const bool isTag = config.langTagTokenIds.contains(token);
    if (!isTag) {
        // The time is counted from the stream's frame base. For example, base 100 and frame 3 give
        // 8.24 s to 8.32 s.
        const double start = double(absoluteFrameBase + frameInChunk) * kSecondsPerFrame;
        stage.newTimings.push_back({tokenizer->rawToken(token).value_or(""), token, start, start + kSecondsPerFrame, 1.0f});
    }
    stage.token = static_cast<int32_t>(token);
    stage.h = hOut;
    stage.c = cOut;
    // Only the first tag in the stream names the language; later tags change nothing here.
    if (!isTag || stage.firstDetectedLanguage) return;
    if (const auto piece = tokenizerPiece(token, *tokenizer)) {
        const bool bracketed = piece->size() > 1 && piece->front() == '<' && piece->back() == '>';
        // "<de>" is stored as "de". A piece without surrounding brackets is stored unchanged.
        stage.firstDetectedLanguage = bracketed ? piece->substr(1, piece->size() - 2) : *piece;
    }
}

}  // namespace sonalith
