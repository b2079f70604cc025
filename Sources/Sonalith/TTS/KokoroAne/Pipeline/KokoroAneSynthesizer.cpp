/*
 * Runs the seven Kokoro stage models in a fixed order on one token sequence and one voice style,
 * and returns the audio, the frame count and the time each stage took. synthesize first checks
 * both style lengths and the speed. It then builds the shared input arrays once and passes them
 * through predictDurations, predictProsody and render in that order. Each stage runs through a
 * Chain, which fetches the stage's model from the store, times the prediction and wraps its
 * failures. Each output is read through output(), which checks its type and minimum length, and is
 * then re-laid by half() or single() into the precision the next stage takes.
 */
#include "Sonalith/TTS/KokoroAne/Pipeline/KokoroAneSynthesizer.hpp"

#include "Platform/ModelRuntime/Model.hpp"
#include "Sonalith/Shared/CancellationError.hpp"
#include "Sonalith/Shared/DecimalText.hpp"
#include "Sonalith/Shared/FiniteSamples.hpp"
#include "Sonalith/Shared/ModelOutputs.hpp"
#include "Sonalith/TTS/KokoroAne/KokoroAneConstants.hpp"
#include "Sonalith/TTS/KokoroAne/KokoroAneError.hpp"
#include "Sonalith/TTS/KokoroAne/Pipeline/KokoroAneArrays.hpp"
#include "Sonalith/TTS/KokoroAne/Pipeline/KokoroAneModelStore.hpp"

#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <string>

namespace sonalith::KokoroAneSynthesizer {

namespace {

using ml::MultiArray;
using Features = std::map<std::string, ml::FeatureValue>;
// The length of each style vector. Both styles are checked against it before their [1, 128] arrays
// are built.
constexpr int64_t kStyleLength = 128;

// Maps a stage to the timing field that records it. The return after the switch is reached only
// for a value outside the seven cases, and it then uses tail's field.
double& timingOf(KokoroAneStageTimings& timings, KokoroAneStage stage) {
    switch (stage.value()) {
    case KokoroAneStage::albert: return timings.albert;
    case KokoroAneStage::postAlbert: return timings.postAlbert;
    case KokoroAneStage::alignment: return timings.alignment;
    case KokoroAneStage::prosody: return timings.prosody;
    case KokoroAneStage::noise: return timings.noise;
    case KokoroAneStage::vocoder: return timings.vocoder;
    case KokoroAneStage::tail: return timings.tail;
    }
    return timings.tail;
}

// One chain run: the store, the stop request and the timings every stage shares.
class Chain {
public:
    // Keeps the store and the stop token by reference, so a Chain must not outlive the synthesize
    // call that made it.
    Chain(KokoroAneModelStore& store, const std::stop_token& stop) : store_(store), stop_(stop) {}

    // Fetches the stage's model just before it runs, so a store without that model throws
    // modelNotLoaded at this stage. Only the prediction itself is timed, and any failure other
    // than cancellation becomes predictionFailed naming the stage.
    ml::DictionaryFeatureProvider run(KokoroAneStage stage, Features inputs) {
        const std::shared_ptr<const ml::Model> model = store_.model(stage);
        const ml::DictionaryFeatureProvider provider(std::move(inputs));
        const auto started = std::chrono::steady_clock::now();
        ml::DictionaryFeatureProvider outputs;
        try {
            outputs = model->prediction(provider);
        } catch (const CancellationError&) {
            throw;
        } catch (const std::exception& error) {
            throw KokoroAneError::predictionFailed(std::string(stage.rawValue()), error);
        }
        // Assigns rather than adds, so each stage's slot holds the time of its latest run in this
        // chain.
        timingOf(timings_, stage) =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
        return outputs;
    }

    void checkCancellation() const { CancellationError::throwIfRequested(stop_); }
    const KokoroAneStageTimings& timings() const { return timings_; }

private:
    KokoroAneModelStore& store_;
    const std::stop_token& stop_;
    KokoroAneStageTimings timings_;
};

// Fetches a named float output and requires at least minCount values. Every fault becomes
// unexpectedOutputShape naming the stage; a missing output and one that is not an array are both
// reported as found "nil".
const MultiArray& output(const ml::DictionaryFeatureProvider& outputs, KokoroAneStage stage, const std::string& name,
                         int64_t minCount = 1) {
    return checkedOutput(outputs, name, outputTypes::floats, minCount, [&](const ModelOutputFault& fault) {
        const std::string stageName(stage.rawValue());
        switch (fault.kind) {
            case ModelOutputFault::Kind::missing:
            case ModelOutputFault::Kind::notMultiArray:
                return KokoroAneError::unexpectedOutputShape(stageName, "MLMultiArray for '" + name + "'", "nil");
            case ModelOutputFault::Kind::wrongType:
                return KokoroAneError::unexpectedOutputShape(stageName, fault.expectedTypes + " for '" + name + "'",
                                                             fault.foundType);
            // A tooShort fault falls through to the message after the switch. For example, it
            // reads "at least 5 values for 'duration'" against "3 values".
            case ModelOutputFault::Kind::tooShort: break;
        }
        return KokoroAneError::unexpectedOutputShape(
            stageName, "at least " + std::to_string(minCount) + " values for '" + name + "'",
            std::to_string(fault.count) + " values");
    });
}

// A stage output passed on to a later stage in the element type it expects: the output itself
// when it already is a dense array of that type (stages only read their inputs), else a copy.
MultiArray inType(const MultiArray& array, ml::MultiArrayDataType type) {
    if (array.dataType() == type && array.isDense()) return array;
    // Otherwise copies the values into a new dense array of the same shape and the requested type.
    return type == ml::MultiArrayDataType::Float16 ? KokoroAneArrays::float16Array(array.shape(), array)
                                                  : KokoroAneArrays::float32Array(array.shape(), array);
}

// half feeds the stages that take float16 inputs; single feeds the float32 ones, which are the
// noise stage's F0 curve and the tail's x_pre.
MultiArray half(const MultiArray& array) { return inType(array, ml::MultiArrayDataType::Float16); }
MultiArray single(const MultiArray& array) { return inType(array, ml::MultiArrayDataType::Float32); }

std::string durationText(float duration) {
    // Non-finite durations are the ones that get rejected, so they are spelled out by name in the
    // error message.
    if (std::isnan(duration)) return "NaN";
    if (std::isinf(duration)) return duration > 0 ? "infinity" : "-infinity";
    return std::to_string(duration);
}

// Whole frames per token: nearest, halves away from zero, at least one. A duration that is not
// a finite number within 32 bits has no frame count, so the model's output is rejected.
std::vector<int32_t> frameCounts(const std::vector<float>& durations, int64_t& totalFrames) {
    std::vector<int32_t> frames;
    frames.reserve(durations.size());
    totalFrames = 0;
    for (size_t i = 0; i < durations.size(); ++i) {
        // Rounds in double. std::round sends halves away from zero, so 2.5 gives 3 and -2.5 gives
        // -3. The range check comes before the int32 cast, because converting an out-of-range
        // value would be undefined.
        const double rounded = std::round(static_cast<double>(durations[i]));
        if (!std::isfinite(rounded) || rounded > std::numeric_limits<int32_t>::max() ||
            rounded < std::numeric_limits<int32_t>::min()) {
            throw KokoroAneError::unexpectedOutputShape(std::string(KokoroAneStage(KokoroAneStage::postAlbert).rawValue()),
                                                        "finite durations within 32 bits",
                                                        durationText(durations[i]) + " at token " + std::to_string(i));
        }
        // Zero and negative results are raised to one frame, so every token lasts at least one
        // frame. For example, durations {0.4, 2.5, 3.2} give frames {1, 3, 3} and totalFrames 7.
        frames.push_back(std::max<int32_t>(1, static_cast<int32_t>(rounded)));
        totalFrames += frames.back();
    }
    return frames;
}

void requireStyleLength(std::span<const float> style, const char* name) {
    // Checks the exact count; a style longer than 128 is rejected as well as a shorter one.
    if (static_cast<int64_t>(style.size()) != kStyleLength) {
        throw KokoroAneError::invalidVoicePack(std::string(name) + " must be length 128, got " + std::to_string(style.size()));
    }
}

// The arrays every stage may read, built once per run.
struct SharedInputs {
    // The timbre style is kept in both precisions because the noise stage takes float32 and the
    // vocoder takes float16. tokens is the sequence length T used in every [1, T] shape.
    MultiArray ids, mask, styleHalf, timbreSingle, timbreHalf, speedHalf;
    int64_t tokens = 0;
};

struct Durations {
    MultiArray predDur, d, tEn;
    int64_t totalFrames = 0;
};

struct Prosody {
    MultiArray asr, f0, n;
};

SharedInputs sharedInputs(std::span<const int32_t> inputIds, std::span<const float> styleS,
                          std::span<const float> styleTimbre, float speed) {
    // The attention mask is all ones: every given id counts as a real token, and none is treated
    // as padding.
    const std::vector<int32_t> ones(inputIds.size(), 1);
    const auto tokens = static_cast<int64_t>(inputIds.size());
    return SharedInputs{
        .ids = KokoroAneArrays::int32Array({1, tokens}, inputIds),
        .mask = KokoroAneArrays::int32Array({1, tokens}, ones),
        .styleHalf = KokoroAneArrays::float16Array({1, kStyleLength}, styleS),
        .timbreSingle = KokoroAneArrays::float32Array({1, kStyleLength}, styleTimbre),
        .timbreHalf = KokoroAneArrays::float16Array({1, kStyleLength}, styleTimbre),
        .speedHalf = KokoroAneArrays::float16Array({1}, std::span<const float>(&speed, 1)),
        .tokens = tokens,
    };
}

// albert and postAlbert: token encodings and the frames each token lasts.
Durations predictDurations(Chain& chain, const SharedInputs& in) {
    // The first stage sees only the ids and the mask; the style and the speed enter at postAlbert.
    const auto albert = chain.run(KokoroAneStage::albert, {{"input_ids", in.ids}, {"attention_mask", in.mask}});
    const MultiArray bertDur = half(output(albert, KokoroAneStage::albert, "bert_dur"));
    chain.checkCancellation();

    const auto post = chain.run(KokoroAneStage::postAlbert, {{"bert_dur", bertDur}, {"input_ids", in.ids},
                                                             {"style_s", in.styleHalf}, {"speed", in.speedHalf},
                                                             {"attention_mask", in.mask}});
    Durations result;
    const std::vector<int32_t> frames =
        frameCounts(KokoroAneArrays::readFloats(output(post, KokoroAneStage::postAlbert, "duration", in.tokens)),
                    result.totalFrames);
    // The cap applies to the sum of the rounded whole frames. It is checked before alignment
    // builds anything of that length.
    if (result.totalFrames > KokoroAneConstants::maxAcousticFrames) {
        throw KokoroAneError::acousticFramesExceedCap(result.totalFrames, KokoroAneConstants::maxAcousticFrames);
    }
    // The rounded frames go to alignment as an int32 array of shape [1, T]; the model's float
    // durations themselves are not passed on.
    result.predDur = KokoroAneArrays::int32Array({1, static_cast<int64_t>(frames.size())}, frames);
    result.d = half(output(post, KokoroAneStage::postAlbert, "d"));
    result.tEn = half(output(post, KokoroAneStage::postAlbert, "t_en"));
    chain.checkCancellation();
    return result;
}

// alignment and prosody: the encoding spread over the frames, and the F0 and N curves.
Prosody predictProsody(Chain& chain, const SharedInputs& in, const Durations& durations) {
    const auto alignment = chain.run(KokoroAneStage::alignment,
                                     {{"pred_dur", durations.predDur}, {"d", durations.d}, {"t_en", durations.tEn}});
    const MultiArray en = half(output(alignment, KokoroAneStage::alignment, "en"));
    // asr is not used by prosody; it is converted to half here and kept for the vocoder.
    Prosody result{.asr = half(output(alignment, KokoroAneStage::alignment, "asr")), .f0 = {}, .n = {}};
    chain.checkCancellation();

    const auto prosody = chain.run(KokoroAneStage::prosody, {{"en", en}, {"style_s", in.styleHalf}});
    // F0 and N are kept as output; each consumer converts them, so the noise stage gets F0 in
    // float32 and the vocoder gets it in float16.
    result.f0 = output(prosody, KokoroAneStage::prosody, "F0");
    result.n = output(prosody, KokoroAneStage::prosody, "N");
    chain.checkCancellation();
    return result;
}

// noise, vocoder and tail: the waveform.
std::vector<float> render(Chain& chain, const SharedInputs& in, const Prosody& prosody) {
    const auto noise = chain.run(KokoroAneStage::noise,
                                 {{"F0_curve", single(prosody.f0)}, {"style_timbre", in.timbreSingle}});
    // The cancellation check runs right after this stage, before its outputs are read and
    // converted.
    chain.checkCancellation();
    const MultiArray source0 = half(output(noise, KokoroAneStage::noise, "x_source_0"));
    const MultiArray source1 = half(output(noise, KokoroAneStage::noise, "x_source_1"));

    const auto vocoder = chain.run(KokoroAneStage::vocoder,
                                   {{"asr", prosody.asr}, {"F0_curve", half(prosody.f0)}, {"N_pred", half(prosody.n)},
                                    {"x_source_0", source0}, {"x_source_1", source1}, {"style_timbre", in.timbreHalf}});
    chain.checkCancellation();
    // The vocoder's x_pre is converted to float32 for the tail.
    const MultiArray xPre = single(output(vocoder, KokoroAneStage::vocoder, "x_pre"));

    const auto tail = chain.run(KokoroAneStage::tail, {{"x_pre", xPre}});
    // The tail's output is taken as the final waveform without any further processing here.
    std::vector<float> audio = KokoroAneArrays::readFloats(output(tail, KokoroAneStage::tail, "audio"));
    // A value out of half precision anywhere in the chain ends here as infinity or NaN, which a
    // WAV file would play as silence.
    requireFiniteSamples(audio, [](const std::string& detail) {
        return KokoroAneError::unexpectedOutputShape(std::string(KokoroAneStage(KokoroAneStage::tail).rawValue()),
                                                     "finite audio samples", detail);
    });
    return audio;
}

}  // namespace

// Validation order: styleS length, then styleTimbre length, then a finite speed. All three are
// checked before the first cancellation check and before any array is built.
KokoroAneSynthesisResult synthesize(std::span<const int32_t> inputIds, std::span<const float> styleS,
                                    std::span<const float> styleTimbre, float speed, KokoroAneModelStore& store,
                                    std::stop_token stop) {
    requireStyleLength(styleS, "style_s");
    requireStyleLength(styleTimbre, "style_timbre");
    if (!std::isfinite(speed)) {
        throw KokoroAneError::inputProcessingFailed("speed must be finite (got " + decimalText(speed) + ")");
    }
    // The chain lives for this call, and its timings are copied into the result at the end.
    Chain chain(store, stop);
    chain.checkCancellation();
    const SharedInputs inputs = sharedInputs(inputIds, styleS, styleTimbre, speed);
    const Durations durations = predictDurations(chain, inputs);
    const Prosody prosody = predictProsody(chain, inputs, durations);
    std::vector<float> samples = render(chain, inputs, prosody);
    // phonemes stays empty here, and the sample rate comes from the constants rather than from any
    // model.
    return KokoroAneSynthesisResult{
        .samples = std::move(samples),
        .sampleRate = KokoroAneConstants::sampleRate,
        .encoderTokens = inputs.tokens,
        .acousticFrames = durations.totalFrames,
        .timings = chain.timings(),
    };
}

}  // namespace sonalith::KokoroAneSynthesizer
