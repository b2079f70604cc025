/*
 * Runs one StyleTTS2 synthesis as a fixed chain of model predictions with plain array work between
 * them. StageRun holds the store, the caller's token ids and a running total of prediction time.
 * Each of its methods builds one stage's named inputs, runs the model through `run`, and hands
 * back checked outputs. `synthesize` calls them in order: text encoder, bert, reference encoder,
 * then the sampler, whose style is blended with the reference. The duration predictor follows,
 * then an alignment built on the host that expands token features to frames, and finally the three
 * decoder stages.
 */
#include "Sonalith/TTS/StyleTTS2/Pipeline/Synthesize/StyleTTS2Synthesizer.hpp"

#include "Platform/ModelRuntime/Model.hpp"
#include "Platform/ModelRuntime/Tensor.hpp"
#include "Sonalith/Shared/DecimalText.hpp"
#include "Sonalith/Shared/FiniteSamples.hpp"
#include "Sonalith/Shared/ModelOutputs.hpp"
#include "Sonalith/TTS/StyleTTS2/Pipeline/Sampler/StyleTTS2NoiseSource.hpp"
#include "Sonalith/TTS/StyleTTS2/Pipeline/Synthesize/StyleTTS2GlueOps.hpp"
#include "Sonalith/TTS/StyleTTS2/Pipeline/Synthesize/StyleTTS2ModelStore.hpp"
#include "Sonalith/TTS/StyleTTS2/Pipeline/Synthesize/StyleTTS2MultiArray.hpp"
#include "Sonalith/TTS/StyleTTS2/StyleTTS2Constants.hpp"
#include "Sonalith/TTS/StyleTTS2/StyleTTS2Error.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <string>

namespace sonalith {

namespace {

using ml::MultiArray;
using Features = std::map<std::string, ml::FeatureValue>;
using Stage = StyleTTS2ModelStore::Stage;
using Arrays = StyleTTS2MultiArray;
namespace Glue = StyleTTS2GlueOps;

// Builds an input, a count that does not fit its shape being the stage's shape error.
MultiArray floats(const char* stage, const std::vector<float>& values, const std::vector<int64_t>& shape) {
    // A failed build is rethrown with this stage's name and expected shape, keeping only the
    // caught error's `got` text, so the error names the stage whose input was wrong.
    try {
        return Arrays::makeFloat32(values, shape);
    } catch (const StyleTTS2Error& error) {
        throw StyleTTS2Error::invalidTensorShape(stage, ml::shapeText(shape), error.got);
    }
}

// `count` values split evenly over `per` rows or columns; a remainder is the stage's shape error.
int64_t channelsOf(const char* stage, size_t count, int64_t per, const char* axis) {
    // `per` is tested before the modulo so a zero divisor never reaches it, and an empty count is
    // rejected too. Example: 1536 values over per = 3 give 512 channels; 1537 throw.
    if (per <= 0 || count % static_cast<size_t>(per) != 0 || count == 0) {
        throw StyleTTS2Error::invalidTensorShape(stage, std::string("a multiple of ") + axis + " = " + std::to_string(per),
                                                 "count=" + std::to_string(count));
    }
    return static_cast<int64_t>(count) / per;
}

// A non-empty Float32 or Float16 output; the stages check each one's size where they use it.
const MultiArray& stageOutput(const char* stage, const ml::DictionaryFeatureProvider& outputs, const std::string& name,
                              const char* missingText) {
    // A missing output reports `missingText`; any other fault reports the checker's own
    // description, both as inferenceFailed for this stage.
    return checkedOutput(outputs, name, outputTypes::floats, 1, [&](const ModelOutputFault& fault) {
        return StyleTTS2Error::inferenceFailed(stage, fault.isMissing() ? missingText : fault.description());
    });
}

// The stage's outputs in ascending name order, exactly `expected` of them.
std::vector<MultiArray> outputsOf(const char* stage, const ml::Model& model, const ml::DictionaryFeatureProvider& outputs,
                                  size_t expected) {
    // Sorting lets callers index outputs by position: [0] is the alphabetically first output name,
    // whatever order the model declares them in.
    std::vector<std::string> names;
    for (const auto& description : model.modelDescription().outputs) names.push_back(description.name);
    std::sort(names.begin(), names.end());
    // A single-output stage reads the first declared output without a count check; a model that
    // declares none looks up an empty name.
    if (expected == 1) {
        const auto& described = model.modelDescription().outputs;
        const std::string name = described.empty() ? "" : described.front().name;
        return {stageOutput(stage, outputs, name, "no output value")};
    }
    // With several outputs the declared count must match exactly, so a missing or extra
    // declaration fails before any value is read.
    if (names.size() != expected) {
        throw StyleTTS2Error::inferenceFailed(stage, "expected " + std::to_string(expected) + " outputs, got " +
                                                         std::to_string(names.size()));
    }
    std::vector<MultiArray> arrays;
    for (const std::string& name : names) {
        arrays.push_back(stageOutput(stage, outputs, name, "missing output value(s)"));
    }
    return arrays;
}

using Clock = std::chrono::steady_clock;

// A blend weight that is not finite makes the whole style, and so every sample, not a number.
void requireFiniteWeight(const char* name, float weight) {
    if (!std::isfinite(weight)) throw StyleTTS2Error::invalidArgument(name, "must be finite", decimalText(weight));
}

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The length bert and the sampler see. With the default length of 57: 20 tokens → 57, 60 → 64, 200
// → 256, and 300 throws noBucketAvailable from resolveBucket.
int64_t paddedLength(int64_t n) {
    if (n <= StyleTTS2Constants::defaultBertTokens) return StyleTTS2Constants::defaultBertTokens;
    return StyleTTS2ModelStore::resolveBucket(n);
}

// The bert stage's second output [1, C, T] cropped to the n real tokens, channel-major.
std::vector<float> croppedDurationFeatures(const MultiArray& output, int64_t n, int64_t t, int64_t& channels) {
    // Only the rank and padded length are checked; C is taken from the output itself and handed
    // back through `channels`.
    const std::vector<int64_t>& shape = output.shape();
    if (shape.size() != 3 || shape[2] != t) {
        throw StyleTTS2Error::invalidTensorShape("bert.d_en", "[1, C, " + std::to_string(t) + "]",
                                                 ml::shapeText(shape));
    }
    channels = shape[1];
    const std::vector<float> values = Arrays::extractFloats(output);
    std::vector<float> cropped(static_cast<size_t>(channels * n));
    // Each channel row is t long; only its first n entries, the real tokens, are kept. Example: C
    // = 2, t = 64, n = 10 gives 20 values, from offsets 0–9 and 64–73. Needs n ≤ t.
    for (int64_t c = 0; c < channels; ++c) {
        std::copy_n(values.begin() + c * t, n, cropped.begin() + c * n);
    }
    return cropped;
}


// One call's run through the stages: the store, the inputs every stage shares and the time
// spent inside predictions.
class StageRun {
public:
    // Holds references to the store and to the caller's ids, so a StageRun must not outlive the
    // `synthesize` call that made it.
    StageRun(StyleTTS2ModelStore& store, const std::vector<int32_t>& ids)
        : store_(store), ids_(ids), n_(static_cast<int64_t>(ids.size())) {}

    // Only the prediction itself is timed; output checks come after it. Any std::exception from
    // the model becomes inferenceFailed naming the stage.
    std::vector<MultiArray> run(const char* stage, const ml::Model& model, Features inputs, size_t outputs) {
        const auto started = Clock::now();
        ml::DictionaryFeatureProvider result;
        try {
            result = model.prediction(ml::DictionaryFeatureProvider(std::move(inputs)));
        } catch (const std::exception& error) {
            throw StyleTTS2Error::inferenceFailed(stage, error.what());
        }
        predictionSeconds += secondsSince(started);
        return outputsOf(stage, model, result, outputs);
    }

    std::vector<float> textEncoder() {
        // The text mask is all zeros over the n tokens; the output's channel count is worked out
        // later from its size.
        return Arrays::extractFloats(run("text_encoder", *store_.model(Stage::textEncoder),
                                         {{"tokens", Arrays::makeInt32(ids_, {1, n_})},
                                          {"input_lengths", Arrays::makeInt32({static_cast<int32_t>(n_)}, {1})},
                                          {"text_mask", zeroMask("text_encoder")}},
                                         1)[0]);
    }

    // bertDur (T × Cb) and dEn (C × n, the padded tokens dropped).
    std::pair<std::vector<float>, std::vector<float>> bert(int64_t t, int64_t& c) {
        // Pads ids with 0 up to t and sets the mask to 1 only for the first n positions: n = 10, t
        // = 57 gives ten 1s then forty-seven 0s. bertModel(n_) chooses its model by the same rule
        // as paddedLength, so t fits that model.
        std::vector<int32_t> padded(ids_);
        padded.resize(static_cast<size_t>(t), 0);
        std::vector<int32_t> mask(static_cast<size_t>(t), 0);
        std::fill_n(mask.begin(), n_, 1);
        const auto outputs = run("bert", *store_.bertModel(n_), {{"tokens", Arrays::makeInt32(padded, {1, t})},
                                                                {"attention_mask", Arrays::makeInt32(mask, {1, t})}}, 2);
        return {Arrays::extractFloats(outputs[0]), croppedDurationFeatures(outputs[1], n_, t, c)};
    }

    std::vector<float> refEncoder(const std::vector<float>& mel, int64_t frames) {
        // The mel must hold exactly melNMels × frames values, or floats reports a ref_encoder
        // shape error.
        return Arrays::extractFloats(
            run("ref_encoder", *store_.model(Stage::refEncoder),
                {{"mel", floats("ref_encoder", mel, {1, 1, StyleTTS2Constants::melNMels, frames})}}, 1)[0]);
    }

    std::vector<float> sampler(const std::vector<float>& bertDur, int64_t t, const std::vector<float>& refS, uint64_t seed) {
        constexpr int64_t style = StyleTTS2Constants::styleDim, blocks = StyleTTS2Constants::diffusionSteps - 1;
        // Both draws come from one seeded source in a fixed order: styleDim values for the initial
        // noise, then diffusionSteps − 1 blocks of styleDim.
        StyleTTS2NoiseSource noise(seed);
        const std::vector<float> noiseInit = noise.nextGaussianArray(style);
        const std::vector<float> noisesAux = noise.nextGaussianArray(blocks * style);
        const char* stage = "fused_diffusion_sampler";
        // The embedding width is inferred as bertDur's size over t, matching the T × Cb layout
        // bert returned.
        const int64_t cb = channelsOf(stage, bertDur.size(), t, "T");
        return Arrays::extractFloats(run(stage, *store_.samplerModel(n_),
                                         {{"noise_init", floats(stage, noiseInit, {1, 1, style})},
                                          {"noises_aux", floats(stage, noisesAux, {blocks, 1, 1, style})},
                                          {"embedding", floats(stage, bertDur, {1, t, cb})},
                                          {"features", floats(stage, refS, {1, static_cast<int64_t>(refS.size())})}},
                                         1)[0]);
    }

    // d (n × Cd) and the duration logits.
    std::vector<MultiArray> durations(const std::vector<float>& dEn, int64_t c, const std::vector<float>& s128) {
        const char* stage = "duration_predictor";
        // Outputs come in name order; synthesize reads [0] as d and [1] as the duration logits.
        return run(stage, *store_.model(Stage::durationPredictor),
                   {{"d_en", floats(stage, dEn, {1, c, n_})},
                    {"s", floats(stage, s128, {1, StyleTTS2Constants::refSplit})},
                    {"text_mask", zeroMask(stage)}},
                   2);
    }

    // Token features (channels × n) spread over the alignment's frames, one frame later.
    std::vector<float> expanded(const std::vector<float>& features, int64_t channels,
                                const Glue::Alignment& alignment) const {
        return Glue::hifiganShift(Glue::matmulAligned(features, channels, n_, alignment.matrix, alignment.totalFrames),
                                  channels, alignment.totalFrames);
    }

    std::vector<float> decode(const std::vector<float>& en, int64_t cd, const std::vector<float>& asr, int64_t ct,
                              int64_t frames, const Glue::BlendedStyle& style) {
        // The three outputs, in name order, are read as F0, noise curve and harmonic source.
        const auto sources = run("fused_f0n_har_source", *store_.model(Stage::fusedF0nHarSource),
                                 {{"en", floats("fused_f0n_har_source", en, {1, cd, frames})},
                                  {"s", floats("fused_f0n_har_source", style.s128, {1, StyleTTS2Constants::refSplit})}},
                                 3);
        const std::vector<float> f0 = Arrays::extractFloats(sources[0]), noiseCurve = Arrays::extractFloats(sources[1]);
        const std::vector<float> harmonic = Arrays::extractFloats(sources[2]);
        const MultiArray ref = floats("decoder_pre", style.ref128, {1, StyleTTS2Constants::refSplit});
        const std::vector<float> xPre = Arrays::extractFloats(
            run("decoder_pre", *store_.model(Stage::decoderPre),
                {{"asr", floats("decoder_pre", asr, {1, ct, frames})},
                 {"f0_pred", floats("decoder_pre", f0, {1, static_cast<int64_t>(f0.size())})},
                 {"n_pred", floats("decoder_pre", noiseCurve, {1, static_cast<int64_t>(noiseCurve.size())})},
                 {"ref", ref}},
                1)[0]);
        // decoder_pre must yield 512 × 2 × frames values for x_pre, else this stage reports a
        // shape error; the same ref array feeds both decoder stages.
        return Arrays::extractFloats(
            run("decoder_upsample", *store_.model(Stage::decoderUpsample),
                {{"x_pre", floats("decoder_upsample", xPre, {1, 512, 2 * frames})},
                 {"ref", ref},
                 {"har_source", floats("decoder_upsample", harmonic, {1, 1, static_cast<int64_t>(harmonic.size())})}},
                1)[0]);
    }

    double predictionSeconds = 0.0;

private:
    // An all-zero float mask of length n, shared by the text encoder and the duration predictor.
    MultiArray zeroMask(const char* stage) const {
        return floats(stage, std::vector<float>(static_cast<size_t>(n_), 0.0f), {1, n_});
    }

    StyleTTS2ModelStore& store_;
    const std::vector<int32_t>& ids_;
    int64_t n_;
};

}  // namespace

StyleTTS2Synthesizer::StyleTTS2Synthesizer(std::shared_ptr<StyleTTS2ModelStore> store) : store_(std::move(store)) {}

std::vector<float> StyleTTS2Synthesizer::synthesize(const std::vector<int32_t>& tokenIds,
                                                    const std::vector<float>& referenceMel, int64_t referenceMelFrames,
                                                    float alpha, float beta, uint64_t noiseSeed, Timings* timings) const {
    const auto started = Clock::now();
    // Weights and the token count are checked before any model runs, so these errors cost no
    // prediction.
    requireFiniteWeight("alpha", alpha);
    requireFiniteWeight("beta", beta);
    const auto n = static_cast<int64_t>(tokenIds.size());
    if (n == 0) throw StyleTTS2Error::invalidTensorShape("tokens", "[1, n] with n >= 1", "[1, 0]");
    const int64_t t = paddedLength(n);
    if (t < n) throw StyleTTS2Error::textTooLong(n, t);

    // Stages run strictly in order, each feeding the next; bert writes its duration-feature
    // channel count into c for the duration predictor.
    StageRun stages(*store_, tokenIds);
    const std::vector<float> tEn = stages.textEncoder();
    int64_t c = 0;
    const auto [bertDur, dEn] = stages.bert(t, c);
    const std::vector<float> refS = stages.refEncoder(referenceMel, referenceMelFrames);
    // s128 from the blend drives the duration predictor and the F0 source; ref128 goes to the
    // decoder.
    const Glue::BlendedStyle style = Glue::blendStyle(stages.sampler(bertDur, t, refS, noiseSeed), refS, alpha, beta);
    const std::vector<MultiArray> durationOutputs = stages.durations(dEn, c, style.s128);

    const std::vector<float> d = Arrays::extractFloats(durationOutputs[0]);
    // Logits are rounded to whole frame counts per token, and the alignment's total sets the
    // length of every frame-level array below.
    const Glue::Alignment alignment = Glue::buildAlignmentMatrix(Glue::roundDurations(durationOutputs[1]));
    const int64_t frames = alignment.totalFrames;
    logger_.info("StyleTTS2 alignment: " + std::to_string(n) + " tokens \u2192 " + std::to_string(frames) + " frames");
    // Channel counts come back from value counts: d is n × Cd and the text encoder output Ct × n;
    // d is then transposed so both enter `expanded` channel-major.
    const int64_t cd = channelsOf("duration_predictor", d.size(), n, "n");
    const int64_t ct = channelsOf("text_encoder", tEn.size(), n, "n");
    const std::vector<float> en = stages.expanded(Glue::transposeLast2D(d, n, cd), cd, alignment);
    const std::vector<float> asr = stages.expanded(tEn, ct, alignment);

    std::vector<float> samples = stages.decode(en, cd, asr, ct, frames, style);
    // The ternary keeps the unsigned size from wrapping: 1000 samples with a 50-sample trim keep
    // 950, and 30 samples become none.
    const size_t trim = StyleTTS2Constants::tailTrimSamples;
    samples.resize(samples.size() > trim ? samples.size() - trim : 0);
    // Non-finite audio fails the whole call, reported against decoder_upsample.
    requireFiniteSamples(samples, [](const std::string& detail) {
        return StyleTTS2Error::inferenceFailed("decoder_upsample", "audio: " + detail);
    });
    // Timings are written only on success; a throw leaves the caller's struct untouched.
    if (timings != nullptr) {
        *timings = {.totalSeconds = secondsSince(started), .predictionSeconds = stages.predictionSeconds};
    }
    return samples;
}

}  // namespace sonalith
