#include "Sonalith/TTS/StyleTTS2/Pipeline/Synthesize/StyleTTS2Synthesizer.hpp"

#include "Platform/ModelRuntime/Model.hpp"
#include "Sonalith/TTS/StyleTTS2/Pipeline/Sampler/StyleTTS2NoiseSource.hpp"
#include "Sonalith/TTS/StyleTTS2/Pipeline/Synthesize/StyleTTS2GlueOps.hpp"
#include "Sonalith/TTS/StyleTTS2/Pipeline/Synthesize/StyleTTS2ModelStore.hpp"
#include "Sonalith/TTS/StyleTTS2/Pipeline/Synthesize/StyleTTS2MultiArray.hpp"
#include "Sonalith/TTS/StyleTTS2/StyleTTS2Constants.hpp"
#include "Sonalith/TTS/StyleTTS2/StyleTTS2Error.hpp"

#include <algorithm>
#include <map>
#include <string>

namespace sonalith {

namespace {

using ml::MultiArray;
using Features = std::map<std::string, ml::FeatureValue>;
using Stage = StyleTTS2ModelStore::Stage;
namespace Arrays = StyleTTS2MultiArray;
namespace Glue = StyleTTS2GlueOps;

std::string bracketed(const std::vector<int64_t>& shape) {
    std::string text = "[";
    for (size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
    return text + "]";
}

// Builds an input, a count that does not fit its shape being the stage's shape error.
MultiArray floats(const char* stage, const std::vector<float>& values, const std::vector<int64_t>& shape) {
    try {
        return Arrays::makeFloat32(values, shape);
    } catch (const StyleTTS2Error& error) {
        throw StyleTTS2Error::invalidTensorShape(stage, bracketed(shape), error.got);
    }
}

// `count` values split evenly over `per` rows or columns; a remainder is the stage's shape error.
int64_t channelsOf(const char* stage, size_t count, int64_t per, const char* axis) {
    if (per <= 0 || count % static_cast<size_t>(per) != 0 || count == 0) {
        throw StyleTTS2Error::invalidTensorShape(stage, std::string("a multiple of ") + axis + " = " + std::to_string(per),
                                                 "count=" + std::to_string(count));
    }
    return static_cast<int64_t>(count) / per;
}

// The stage's outputs in ascending name order, exactly `expected` of them.
std::vector<MultiArray> outputsOf(const char* stage, const ml::Model& model, const ml::DictionaryFeatureProvider& outputs,
                                  size_t expected) {
    std::vector<std::string> names;
    for (const auto& description : model.modelDescription().outputs) names.push_back(description.name);
    std::sort(names.begin(), names.end());
    if (expected == 1) {
        const std::string name = model.modelDescription().outputs.empty() ? "" : model.modelDescription().outputs.front().name;
        const MultiArray* array = outputs.multiArray(name);
        if (array == nullptr) throw StyleTTS2Error::inferenceFailed(stage, "no output value");
        return {*array};
    }
    if (names.size() != expected) {
        throw StyleTTS2Error::inferenceFailed(stage, "expected " + std::to_string(expected) + " outputs, got " +
                                                         std::to_string(names.size()));
    }
    std::vector<MultiArray> arrays;
    for (const std::string& name : names) {
        const MultiArray* array = outputs.multiArray(name);
        if (array == nullptr) throw StyleTTS2Error::inferenceFailed(stage, "missing output value(s)");
        arrays.push_back(*array);
    }
    return arrays;
}

std::vector<MultiArray> run(const char* stage, const ml::Model& model, Features inputs, size_t outputs) {
    ml::DictionaryFeatureProvider result;
    try {
        result = model.prediction(ml::DictionaryFeatureProvider(std::move(inputs)));
    } catch (const std::exception& error) {
        throw StyleTTS2Error::inferenceFailed(stage, error.what());
    }
    return outputsOf(stage, model, result, outputs);
}

int64_t paddedLength(int64_t n) {
    if (n <= StyleTTS2Constants::defaultBertTokens) return StyleTTS2Constants::defaultBertTokens;
    return StyleTTS2ModelStore::resolveBucket(n);
}

// The bert stage's second output [1, C, T] cropped to the n real tokens, channel-major.
std::vector<float> croppedDurationFeatures(const MultiArray& output, int64_t n, int64_t t, int64_t& channels) {
    const std::vector<int64_t>& shape = output.shape();
    if (shape.size() != 3 || shape[2] != t) {
        throw StyleTTS2Error::invalidTensorShape("bert.d_en", "[1, C, " + std::to_string(t) + "]", bracketed(shape));
    }
    channels = shape[1];
    const std::vector<float> values = Arrays::extractFloats(output);
    std::vector<float> cropped(static_cast<size_t>(channels * n));
    for (int64_t c = 0; c < channels; ++c) {
        std::copy_n(values.begin() + c * t, n, cropped.begin() + c * n);
    }
    return cropped;
}

}  // namespace

StyleTTS2Synthesizer::StyleTTS2Synthesizer(std::shared_ptr<StyleTTS2ModelStore> store) : store_(std::move(store)) {}

std::vector<float> StyleTTS2Synthesizer::synthesize(const std::vector<int32_t>& tokenIds,
                                                    const std::vector<float>& referenceMel, int64_t referenceMelFrames,
                                                    float alpha, float beta, uint64_t noiseSeed) const {
    const auto n = static_cast<int64_t>(tokenIds.size());
    if (n == 0) throw StyleTTS2Error::invalidTensorShape("tokens", "[1, n] with n >= 1", "[1, 0]");
    const int64_t t = paddedLength(n);
    if (t < n) throw StyleTTS2Error::textTooLong(n, t);

    const auto textEncoder = store_->model(Stage::textEncoder);
    const MultiArray tEn = run("text_encoder", *textEncoder,
                               {{"tokens", Arrays::makeInt32(tokenIds, {1, n})},
                                {"input_lengths", Arrays::makeInt32({static_cast<int32_t>(n)}, {1})},
                                {"text_mask", floats("text_encoder", std::vector<float>(static_cast<size_t>(n), 0.0f), {1, n})}},
                               1)[0];

    std::vector<int32_t> padded(tokenIds);
    padded.resize(static_cast<size_t>(t), 0);
    std::vector<int32_t> mask(static_cast<size_t>(t), 0);
    std::fill_n(mask.begin(), n, 1);
    const auto bert = store_->bertModel(n);
    const auto bertOutputs = run("bert", *bert, {{"tokens", Arrays::makeInt32(padded, {1, t})},
                                                 {"attention_mask", Arrays::makeInt32(mask, {1, t})}}, 2);
    const std::vector<float> bertDur = Arrays::extractFloats(bertOutputs[0]);
    int64_t c = 0;
    const std::vector<float> dEn = croppedDurationFeatures(bertOutputs[1], n, t, c);

    const std::vector<float> refS = Arrays::extractFloats(
        run("ref_encoder", *store_->model(Stage::refEncoder),
            {{"mel", floats("ref_encoder", referenceMel, {1, 1, StyleTTS2Constants::melNMels, referenceMelFrames})}}, 1)[0]);

    StyleTTS2NoiseSource noise(noiseSeed);
    const std::vector<float> noiseInit = noise.nextGaussianArray(StyleTTS2Constants::styleDim);
    const std::vector<float> noisesAux =
        noise.nextGaussianArray((StyleTTS2Constants::diffusionSteps - 1) * StyleTTS2Constants::styleDim);
    const int64_t cb = channelsOf("fused_diffusion_sampler", bertDur.size(), t, "T");
    const std::vector<float> sPred = Arrays::extractFloats(
        run("fused_diffusion_sampler", *store_->samplerModel(n),
            {{"noise_init", floats("fused_diffusion_sampler", noiseInit, {1, 1, StyleTTS2Constants::styleDim})},
             {"noises_aux", floats("fused_diffusion_sampler", noisesAux, {StyleTTS2Constants::diffusionSteps - 1, 1, 1,
                                                                          StyleTTS2Constants::styleDim})},
             {"embedding", floats("fused_diffusion_sampler", bertDur, {1, t, cb})},
             {"features", floats("fused_diffusion_sampler", refS, {1, static_cast<int64_t>(refS.size())})}},
            1)[0]);
    const Glue::BlendedStyle style = Glue::blendStyle(sPred, refS, alpha, beta);

    const auto durationOutputs = run("duration_predictor", *store_->model(Stage::durationPredictor),
                                     {{"d_en", floats("duration_predictor", dEn, {1, c, n})},
                                      {"s", floats("duration_predictor", style.s128, {1, StyleTTS2Constants::refSplit})},
                                      {"text_mask", floats("duration_predictor", std::vector<float>(static_cast<size_t>(n), 0.0f), {1, n})}},
                                     2);
    const std::vector<float> d = Arrays::extractFloats(durationOutputs[0]);
    const Glue::Alignment alignment = Glue::buildAlignmentMatrix(Glue::roundDurations(durationOutputs[1]));
    const int64_t frames = alignment.totalFrames;
    logger_.info("StyleTTS2 alignment: " + std::to_string(n) + " tokens \u2192 " + std::to_string(frames) + " frames");

    const int64_t cd = channelsOf("duration_predictor", d.size(), n, "n");
    const std::vector<float> en = Glue::hifiganShift(
        Glue::matmulAligned(Glue::transposeLast2D(d, n, cd), cd, n, alignment.matrix, frames), cd, frames);
    const std::vector<float> tEnValues = Arrays::extractFloats(tEn);
    const int64_t ct = channelsOf("text_encoder", tEnValues.size(), n, "n");
    const std::vector<float> asr = Glue::hifiganShift(Glue::matmulAligned(tEnValues, ct, n, alignment.matrix, frames), ct, frames);

    const auto sources = run("fused_f0n_har_source", *store_->model(Stage::fusedF0nHarSource),
                             {{"en", floats("fused_f0n_har_source", en, {1, cd, frames})},
                              {"s", floats("fused_f0n_har_source", style.s128, {1, StyleTTS2Constants::refSplit})}},
                             3);
    const std::vector<float> f0 = Arrays::extractFloats(sources[0]), noiseCurve = Arrays::extractFloats(sources[1]);
    const std::vector<float> harmonic = Arrays::extractFloats(sources[2]);
    const MultiArray ref = floats("decoder_pre", style.ref128, {1, StyleTTS2Constants::refSplit});
    const std::vector<float> xPre = Arrays::extractFloats(
        run("decoder_pre", *store_->model(Stage::decoderPre),
            {{"asr", floats("decoder_pre", asr, {1, ct, frames})},
             {"f0_pred", floats("decoder_pre", f0, {1, static_cast<int64_t>(f0.size())})},
             {"n_pred", floats("decoder_pre", noiseCurve, {1, static_cast<int64_t>(noiseCurve.size())})},
             {"ref", ref}},
            1)[0]);
    std::vector<float> samples = Arrays::extractFloats(
        run("decoder_upsample", *store_->model(Stage::decoderUpsample),
            {{"x_pre", floats("decoder_upsample", xPre, {1, 512, 2 * frames})},
             {"ref", ref},
             {"har_source", floats("decoder_upsample", harmonic, {1, 1, static_cast<int64_t>(harmonic.size())})}},
            1)[0]);
    const size_t trim = StyleTTS2Constants::tailTrimSamples;
    samples.resize(samples.size() > trim ? samples.size() - trim : 0);
    return samples;
}

}  // namespace sonalith
