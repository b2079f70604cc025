#include "Support/EouModelSet.hpp"

#include "Sonalith/Shared/AudioMelSpectrogram.hpp"
#include "Support/ModelBundleBuilder.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <numbers>
#include <stdexcept>

namespace sonalith::testsupport {
namespace {

namespace fs = std::filesystem;
using B = ModelBundleBuilder;

constexpr int64_t kBands = 128;
constexpr int64_t kHidden = 640;
constexpr float kLoudLevel = -6.0f;
constexpr float kToneAmplitude = 0.5f;
constexpr int32_t kEouId = 1024;
constexpr int32_t kBlankId = 1026;

struct Geometry {
    int64_t melFrames;     // T
    int64_t preCache;      // P
    int64_t shiftFrames;   // window advance in mel frames
    int64_t groupFrames;   // G
    int64_t outputFrames;  // F
};

Geometry geometry(EouSetLatency latency) {
    switch (latency) {
    case EouSetLatency::ms160: return {17, 16, 8, 4, 4};
    case EouSetLatency::ms320: return {64, 9, 32, 8, 8};
    case EouSetLatency::ms1280: return {129, 16, 128, 8, 16};
    }
    return {};
}

std::vector<float> oneHot(int64_t size) {
    std::vector<float> values(static_cast<size_t>(size), 0.0f);
    values[0] = 1.0f;
    return values;
}

void writeText(const fs::path& path, const std::string& text) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
    if (!file) throw std::runtime_error("cannot write " + path.string());
}

// x[:, :, begin:end] of a rank-3 variable.
void sliceTime(B& b, const std::string& x, int64_t rows, int64_t begin, int64_t end, const std::string& out) {
    b.op("slice_by_index",
         {{"x", x}, {"begin", b.ints({0, 0, int32_t(begin)})}, {"end", b.ints({1, int32_t(rows), int32_t(end)})}},
         {{out, "fp32", {1, rows, end - begin}}});
}

// x[:, channel:channel + 1, :] of [1, C, 1].
void sliceChannel(B& b, const std::string& x, int32_t channel, const std::string& out) {
    b.op("slice_by_index", {{"x", x}, {"begin", b.ints({0, channel, 0})}, {"end", b.ints({1, channel + 1, 1})}},
         {{out, "fp32", {1, 1, 1}}});
}

void addGroupFeatures(B& b, const Geometry& g) {
    const int64_t groups = g.outputFrames + 1;
    const int64_t full = g.preCache + g.melFrames;
    b.op("concat", {{"values", "(pre_cache, audio_signal)"}, {"axis", b.intScalar(2)}, {"interleave", b.boolScalar(false)}},
         {{"full", "fp32", {1, kBands, full}}});
    sliceTime(b, "full", kBands, g.shiftFrames, g.shiftFrames + g.preCache, "new_pre_cache");
    sliceTime(b, "full", kBands, g.preCache - g.groupFrames, g.preCache + g.outputFrames * g.groupFrames, "grouped_flat");
    b.op("reshape", {{"x", "grouped_flat"}, {"shape", b.ints({1, int32_t(kBands), int32_t(groups), int32_t(g.groupFrames)})}},
         {{"grouped", "fp32", {1, kBands, groups, g.groupFrames}}})
        .op("reduce_mean", {{"x", "grouped"}, {"axes", b.ints({3})}, {"keep_dims", b.boolScalar(false)}},
            {{"group_mel", "fp32", {1, kBands, groups}}})
        .op("reduce_max", {{"x", "group_mel"}, {"axes", b.ints({1})}, {"keep_dims", b.boolScalar(true)}},
            {{"level", "fp32", {1, 1, groups}}})
        .op("reduce_argmax", {{"x", "group_mel"}, {"axis", b.intScalar(1)}, {"keep_dims", b.boolScalar(true)}},
            {{"band_index", "int32", {1, 1, groups}}})
        .op("cast", {{"x", "band_index"}, {"dtype", b.string("fp32")}}, {{"band", "fp32", {1, 1, groups}}})
        .op("greater", {{"x", "level"}, {"y", b.floatScalar(kLoudLevel)}}, {{"loud_flag", "bool", {1, 1, groups}}})
        .op("cast", {{"x", "loud_flag"}, {"dtype", b.string("fp32")}}, {{"loud", "fp32", {1, 1, groups}}});
}

void addOnsets(B& b, const Geometry& g) {
    const int64_t f = g.outputFrames;
    sliceTime(b, "band", 1, 1, f + 1, "band_now");
    sliceTime(b, "band", 1, 0, f, "band_before");
    sliceTime(b, "loud", 1, 1, f + 1, "loud_now");
    sliceTime(b, "loud", 1, 0, f, "loud_before");
    b.op("not_equal", {{"x", "band_now"}, {"y", "band_before"}}, {{"band_changed", "bool", {1, 1, f}}})
        .op("less", {{"x", "loud_before"}, {"y", b.floatScalar(0.5f)}}, {{"quiet_before", "bool", {1, 1, f}}})
        .op("logical_or", {{"x", "band_changed"}, {"y", "quiet_before"}}, {{"new_run", "bool", {1, 1, f}}})
        .op("greater", {{"x", "loud_now"}, {"y", b.floatScalar(0.5f)}}, {{"loud_now_flag", "bool", {1, 1, f}}})
        .op("logical_and", {{"x", "loud_now_flag"}, {"y", "new_run"}}, {{"onset_flag", "bool", {1, 1, f}}})
        .op("cast", {{"x", "onset_flag"}, {"dtype", b.string("fp32")}}, {{"onset", "fp32", {1, 1, f}}})
        .op("concat", {{"values", "(band_now, loud_now, onset)"}, {"axis", b.intScalar(1)}, {"interleave", b.boolScalar(false)}},
            {{"encoded_output", "fp32", {1, kEouEncoderWidth, f}}});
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
    addOnsets(b, g);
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
    const float failureProbability = options.jointFailureProbability;
    sliceChannel(b, "encoder_step", 0, "code");
    sliceChannel(b, "encoder_step", 1, "loud");
    sliceChannel(b, "encoder_step", 2, "onset");
    sliceChannel(b, decoderStep, 0, "last_token");
    b.constFloats("blank", "fp32", {1, 1, 1}, {float(kBlankId)})
        .constFloats("end_of_utterance", "fp32", {1, 1, 1}, {float(kEouId)})
        .op("not_equal", {{"x", "code"}, {"y", "last_token"}}, {{"fresh", "bool", {1, 1, 1}}})
        .op("greater", {{"x", "onset"}, {"y", b.floatScalar(0.5f)}}, {{"starts", "bool", {1, 1, 1}}})
        .op("greater", {{"x", "loud"}, {"y", b.floatScalar(0.5f)}}, {{"speaks", "bool", {1, 1, 1}}})
        .op("add", {{"x", "code"}, {"y", b.floatScalar(1.0f)}}, {{"follower", "fp32", {1, 1, 1}}})
        .op("select", {{"cond", "fresh"}, {"a", "code"}, {"b", options.jointEmitsFollower ? "follower" : "blank"}},
            {{"onset_choice", "fp32", {1, 1, 1}}})
        .op("select", {{"cond", "starts"}, {"a", "onset_choice"}, {"b", "blank"}}, {{"spoken", "fp32", {1, 1, 1}}})
        .op("select", {{"cond", "speaks"}, {"a", "spoken"}, {"b", "end_of_utterance"}}, {{"choice", "fp32", {1, 1, 1}}});
    std::string chosen = "choice";
    if (failureProbability > 0.0f) {
        b.op("random_bernoulli", {{"shape", b.ints({1})}, {"prob", b.floatScalar(failureProbability)}},
             {{"unlucky", "fp32", {1}}})
            .op("mul", {{"x", "unlucky"}, {"y", b.floatScalar(5.0f)}}, {{"unlucky_index_f", "fp32", {1}}})
            .op("cast", {{"x", "unlucky_index_f"}, {"dtype", b.string("int32")}}, {{"unlucky_index", "int32", {1}}})
            .constFloats("two_zeros", "fp32", {2}, {0.0f, 0.0f})
            .op("gather", {{"x", "two_zeros"}, {"indices", "unlucky_index"}, {"axis", b.intScalar(0)}},
                {{"nothing", "fp32", {1}}})
            .op("add", {{"x", "choice"}, {"y", "nothing"}}, {{"checked_choice", "fp32", {1, 1, 1}}});
        chosen = "checked_choice";
    }
    b.op("cast", {{"x", chosen}, {"dtype", b.string("int32")}}, {{"token_id", "int32", {1, 1, 1}}});
}

void addOutputs(B& b, const std::vector<std::string>& names, const EouSetOptions& options) {
    for (const auto& name : names) {
        if (name != options.omitOutput) b.output(name);
    }
    // A bundle needs one output at least.
    if (names.size() == 1 && names[0] == options.omitOutput) b.output("choice");
}

fs::path writeDecoder(const fs::path& folder, const EouSetOptions& options) {
    B b;
    addPrediction(b, options.decoderSteps);
    b.input("target_length", "int32", {1});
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

fs::path writeFused(const fs::path& folder, const EouSetOptions& options) {
    B b;
    addPrediction(b, 1);
    b.input("encoder_step", "fp32", {1, kEouEncoderWidth, 1});
    addJointDecision(b, "decoder_step", options);
    addOutputs(b, {"token_id", "h_out", "c_out"}, options);
    return b.write(folder / "decoder_joint_decision_fused.mlmodelc");
}

}  // namespace

const std::map<int, std::string>& eouLexicon() {
    static const std::map<int, std::string> lexicon{
        {60, "\u2581hello"}, {66, "\u2581world"}, {72, "\u2581how"}, {78, "\u2581are"}, {84, "\u2581you"},
        {90, "\u2581to"},    {100, "day"},        {106, "\u2581good"}, {112, "\u2581bye"},
    };
    return lexicon;
}

std::string eouVocabularyText() {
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
    return "";
}

std::vector<std::string> writeEouSet(const fs::path& folder, EouSetLatency latency, const EouSetOptions& options) {
    fs::create_directories(folder);
    std::vector<std::string> written{
        writeEncoder(folder, geometry(latency), options).filename().string(),
        writeDecoder(folder, options).filename().string(),
        writeJoint(folder, options).filename().string(),
    };
    if (options.writeFused) written.push_back(writeFused(folder, options).filename().string());
    writeText(folder / "vocab.json", eouVocabularyText());
    written.push_back("vocab.json");
    return written;
}

std::vector<float> eouClip(const std::vector<int>& frameBands, int64_t totalSamples, int samplesPerFrame) {
    static const std::vector<float> edges = AudioMelSpectrogram().melBandEdgesHz();
    std::vector<float> samples(static_cast<size_t>(std::max<int64_t>(totalSamples, 0)), 0.0f);
    for (size_t frame = 0; frame < frameBands.size(); ++frame) {
        const int band = frameBands[frame];
        if (band <= 0) continue;
        const double frequency = edges.at(static_cast<size_t>(band) + 1);
        const size_t begin = frame * static_cast<size_t>(samplesPerFrame);
        for (size_t i = begin; i < std::min(samples.size(), begin + static_cast<size_t>(samplesPerFrame)); ++i) {
            samples[i] = kToneAmplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * frequency * double(i) / 16000.0));
        }
    }
    return samples;
}

}  // namespace sonalith::testsupport
