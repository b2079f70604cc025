/*
 * Builds the end-of-utterance encoder, decoder, joint and optional fused bundles plus "vocab.json"
 * with ModelBundleBuilder and the toneops helpers, and writes tone clips at mel-band frequencies.
 * A per-latency Geometry sizes the encoder window, its pre-cache and its grouping. The encoder
 * joins pre-cache and audio in time, slices out the next pre-cache and the grouped frames that
 * toneops turns into tone codes. The decoder carries the fed token; the joint compares it with the
 * encoder step. Options add random failures, extra decoder steps or missing outputs.
 */
#include "Support/EouModelSet.hpp"

#include "Sonalith/Shared/AudioMelSpectrogram.hpp"
#include "Support/ModelBundleBuilder.hpp"
#include "Support/TestFiles.hpp"
#include "Support/ToneModelOps.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

namespace sonalith::testsupport {
namespace {

namespace fs = std::filesystem;
using B = ModelBundleBuilder;

using toneops::kBands;
constexpr int64_t kHidden = 640;
constexpr float kToneAmplitude = 0.5f;
// The end-of-utterance id, also the "1024" key of the vocabulary.
constexpr int32_t kEouId = 1024;
// The blank; the vocabulary stops at 1025, so it has no piece.
constexpr int32_t kBlankId = 1026;

struct Geometry {
    int64_t melFrames;     // T
    int64_t preCache;      // P
    int64_t shiftFrames;   // window advance in mel frames
    int64_t groupFrames;   // G
    int64_t outputFrames;  // F
};

// E.g. 320 ms: T = 64 and P = 9 join to 73 frames; grouped frames run from 9 − 8 = 1 to 9 + 8 × 8
// = 73, nine groups of 8, the first taken from the pre-cache. A value outside the enumerators gets
// an all-zero geometry.
Geometry geometry(EouSetLatency latency) {
    switch (latency) {
    case EouSetLatency::ms160: return {17, 16, 8, 4, 4};
    case EouSetLatency::ms320: return {64, 9, 32, 8, 8};
    case EouSetLatency::ms1280: return {129, 16, 128, 8, 16};
    }
    return {};
}

// Multiplying the fed token by this [1, 640, 1] vector puts the token on channel 0 and zeros
// elsewhere.
std::vector<float> oneHot(int64_t size) {
    std::vector<float> values(static_cast<size_t>(size), 0.0f);
    values[0] = 1.0f;
    return values;
}

// Time is axis 2, pre-cache first, so full frame P is the window's first frame. The next pre-cache
// is full frames shift to shift + P, the P frames just before the next window (which starts at
// shift + P). E.g. 160 ms: frames 8 to 24 of 33.
void addGroupFeatures(B& b, const Geometry& g) {
    const int64_t full = g.preCache + g.melFrames;
    b.op("concat", {{"values", "(pre_cache, audio_signal)"}, {"axis", b.intScalar(2)}, {"interleave", b.boolScalar(false)}},
         {{"full", "fp32", {1, kBands, full}}});
    toneops::sliceTime(b, "full", kBands, g.shiftFrames, g.shiftFrames + g.preCache, "new_pre_cache");
    toneops::sliceTime(b, "full", kBands, g.preCache - g.groupFrames, g.preCache + g.outputFrames * g.groupFrames,
                       "grouped_flat");
    toneops::addToneCodes(b, "grouped_flat", g.outputFrames, g.groupFrames);
    // Renames the tone codes to the real output name and shape [1, 3, F].
    b.op("identity", {{"x", "tone_codes"}}, {{"encoded_output", "fp32", {1, kEouEncoderWidth, g.outputFrames}}});
}

fs::path writeEncoder(const fs::path& folder, const Geometry& g, const EouSetOptions& options) {
    B b;
    b.input("audio_signal", "fp32", {1, kBands, g.melFrames})
        .input("audio_length", "int32", {1})
        .input("pre_cache", "fp32", {1, kBands, g.preCache})
        .input("cache_last_channel", "fp32", {17, 1, 70, 512})
        .input("cache_last_time", "fp32", {17, 1, 512, 8})
        .input("cache_last_channel_len", "int32", {1});
    addGroupFeatures(b, g);
    // The caches change predictably (+1 per call on the channel cache and its length, the time
    // cache unchanged), so a test can tell whether each call was fed the previous outputs.
    b.op("add", {{"x", "cache_last_channel"}, {"y", b.floatScalar(1.0f)}}, {{"new_cache_last_channel", "fp32", {17, 1, 70, 512}}})
        .op("identity", {{"x", "cache_last_time"}}, {{"new_cache_last_time", "fp32", {17, 1, 512, 8}}})
        .op("add", {{"x", "cache_last_channel_len"}, {"y", b.intScalar(1)}}, {{"new_cache_last_channel_len", "int32", {1}}});
    if (!options.omitEncodedOutput) b.output("encoded_output");
    b.output("new_pre_cache").output("new_cache_last_channel").output("new_cache_last_time").output("new_cache_last_channel_len");
    return b.write(folder / "streaming_encoder.mlmodelc");
}

// "targets", "h_in", "c_in" -> "decoder_step" [1, 640, 1], "decoder" [1, 640, U], "h_out", "c_out".
void addPrediction(B& b, int decoderSteps) {
    b.input("targets", "int32", {1, 1})
        .input("h_in", "fp32", {1, 1, kHidden})
        .input("c_in", "fp32", {1, 1, kHidden})
        .constFloats("embedding", "fp32", {1, kHidden, 1}, oneHot(kHidden), B::BlobStorage::weightFile)
        .op("cast", {{"x", "targets"}, {"dtype", b.string("fp32")}}, {{"fed", "fp32", {1, 1}}})
        .op("mul", {{"x", "fed"}, {"y", "embedding"}}, {{"decoder_step", "fp32", {1, kHidden, 1}}})
        .op("mul", {{"x", "h_in"}, {"y", b.floatScalar(0.5f)}}, {{"h_half", "fp32", {1, 1, kHidden}}})
        .op("add", {{"x", "h_half"}, {"y", "fed"}}, {{"h_out", "fp32", {1, 1, kHidden}}})
        .op("add", {{"x", "c_in"}, {"y", b.floatScalar(1.0f)}}, {{"c_out", "fp32", {1, 1, kHidden}}});
    // Zero steps come first, so the fed token sits in the last step: U = 3 gives [1, 640, 3] with
    // column 2 carrying it.
    if (decoderSteps > 1) {
        b.constFloats("earlier_steps", "fp32", {1, kHidden, decoderSteps - 1},
                      std::vector<float>(static_cast<size_t>(kHidden * (decoderSteps - 1)), 0.0f))
            .op("concat", {{"values", "(earlier_steps, decoder_step)"}, {"axis", b.intScalar(2)}, {"interleave", b.boolScalar(false)}},
                {{"decoder", "fp32", {1, kHidden, decoderSteps}}});
    } else {
        b.op("identity", {{"x", "decoder_step"}}, {{"decoder", "fp32", {1, kHidden, 1}}});
    }
}

// "encoder_step" and a [1, 640, 1] decoder step -> "token_id".
void addJointDecision(B& b, const std::string& decoderStep, const EouSetOptions& options) {
    toneops::addToneChoice(b, "encoder_step", decoderStep, float(kBlankId), float(kEouId),
                           options.jointEmitsFollower ? "follower" : "blank");
    std::string chosen = "tone_choice";
    // The failure op is added only for a positive probability; the joint's choice then passes
    // through it as "maybe_failed".
    if (options.jointFailureProbability > 0.0f) {
        toneops::addChanceOfFailure(b, chosen, options.jointFailureProbability);
        chosen = "maybe_failed";
    }
    // The choice is computed in fp32 and cast to the int32 token id.
    b.op("cast", {{"x", chosen}, {"dtype", b.string("int32")}}, {{"token_id", "int32", {1, 1, 1}}});
}

// Outputs are added in the order given, skipping the omitted name.
void addOutputs(B& b, const std::vector<std::string>& names, const EouSetOptions& options) {
    for (const auto& name : names) {
        if (name != options.omitOutput) b.output(name);
    }
    // A bundle needs one output at least.
    if (names.size() == 1 && names[0] == options.omitOutput) b.output("tone_choice");
}

// "target_length" is declared as the real decoder's input but feeds no op.
fs::path writeDecoder(const fs::path& folder, const EouSetOptions& options) {
    B b;
    addPrediction(b, options.decoderSteps);
    b.input("target_length", "int32", {1});
    if (options.decoderFailureProbability > 0.0f) {
        b.constFloats("no_value", "fp32", {1, 1, 1}, {0.0f});
        toneops::addChanceOfFailure(b, "no_value", options.decoderFailureProbability);
    }
    addOutputs(b, {"decoder", "h_out", "c_out"}, options);
    return b.write(folder / "decoder.mlmodelc");
}

fs::path writeJoint(const fs::path& folder, const EouSetOptions& options) {
    B b;
    b.input("encoder_step", "fp32", {1, kEouEncoderWidth, 1}).input("decoder_step", "fp32", {1, kHidden, 1});
    addJointDecision(b, "decoder_step", options);
    addOutputs(b, {"token_id"}, options);
    return b.write(folder / "joint_decision.mlmodelc");
}

// One decoder step feeds the joint choice inside the same bundle; "h_out" and "c_out" come out
// beside "token_id".
fs::path writeFused(const fs::path& folder, const EouSetOptions& options) {
    B b;
    addPrediction(b, 1);
    b.input("encoder_step", "fp32", {1, kEouEncoderWidth, 1});
    addJointDecision(b, "decoder_step", options);
    addOutputs(b, {"token_id", "h_out", "c_out"}, options);
    return b.write(folder / "decoder_joint_decision_fused.mlmodelc");
}

}  // namespace

// Built once on first call; the reference stays valid for the program's life.
const std::map<int, std::string>& eouLexicon() {
    static const std::map<int, std::string> lexicon{
        {60, "\u2581hello"}, {66, "\u2581world"}, {72, "\u2581how"}, {78, "\u2581are"}, {84, "\u2581you"},
        {90, "\u2581to"},    {100, "day"},        {106, "\u2581good"}, {112, "\u2581bye"},
    };
    return lexicon;
}

std::string eouVocabularyText() {
    // Ordered JSON keeps insertion order, so keys run 0 to 1023 without 95, then 1024 and 1025;
    // e.g. 59 maps to "▁b59" and 60 to "▁hello".
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    for (int id = 0; id < kEouId; ++id) {
        if (id == kEouMissingBand) continue;
        const auto fixed = eouLexicon().find(id);
        json[std::to_string(id)] = fixed != eouLexicon().end() ? fixed->second : "\u2581b" + std::to_string(id);
    }
    json["1024"] = "<EOU>";
    json["1025"] = "<EOB>";
    return json.dump();
}

std::string eouLatencyFolder(EouSetLatency latency) {
    switch (latency) {
    case EouSetLatency::ms160: return "160ms";
    case EouSetLatency::ms320: return "320ms";
    case EouSetLatency::ms1280: return "1280ms";
    }
    // Values outside the enumerators give an empty name.
    return "";
}

// Names come back in writing order: encoder, decoder, joint, fused if written, then "vocab.json".
std::vector<std::string> writeEouSet(const fs::path& folder, EouSetLatency latency, const EouSetOptions& options) {
    fs::create_directories(folder);
    std::vector<std::string> written{
        writeEncoder(folder, geometry(latency), options).filename().string(),
        writeDecoder(folder, options).filename().string(),
        writeJoint(folder, options).filename().string(),
    };
    if (options.writeFused) written.push_back(writeFused(folder, options).filename().string());
    writeFile(folder / "vocab.json", eouVocabularyText());
    written.push_back("vocab.json");
    return written;
}

std::vector<float> eouClip(const std::vector<int>& frameBands, int64_t totalSamples, int samplesPerFrame) {
    // Band edges are computed once; edge b + 1 is taken as band b's centre, and a band past the
    // last edge throws from at().
    static const std::vector<float> edges = AudioMelSpectrogram().melBandEdgesHz();
    std::vector<float> samples(static_cast<size_t>(std::max<int64_t>(totalSamples, 0)), 0.0f);
    for (size_t frame = 0; frame < frameBands.size(); ++frame) {
        const int band = frameBands[frame];
        // Bands 0 and below stay silent.
        if (band <= 0) continue;
        const double frequency = edges.at(static_cast<size_t>(band) + 1);
        const size_t begin = frame * static_cast<size_t>(samplesPerFrame);
        // Frame k covers samples k × 1280 to k × 1280 + 1279, clipped to the clip's end. The phase
        // uses the absolute index at 16 kHz, so consecutive frames of one band join without a
        // jump.
        for (size_t i = begin; i < std::min(samples.size(), begin + static_cast<size_t>(samplesPerFrame)); ++i) {
            samples[i] = kToneAmplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * frequency * double(i) / 16000.0));
        }
    }
    return samples;
}

}  // namespace sonalith::testsupport
