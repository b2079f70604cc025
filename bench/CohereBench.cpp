// Cohere recogniser speed, each figure against a baseline measured in the same run:
//   front end    35 s of audio through CohereMelSpectrogram, in audio seconds per wall second,
//                against the same front end computing each frame's spectrum with a direct DFT
//                (aim: 20 times the reference or more)
//   decoding     one 35 s window through the real-size random-weight decoder (8 layers, width
//                1,024, 16,384 ids): tokens per second, and the share of decoding time spent
//                outside the decoder's predictions (masks, scores, penalties, caches; aim: below
//                3 %), measured against the same number of bare predictions
// A small timing program: `CohereBench [repetitions [frontend|decoding]]` prints one line per figure.
#include "RealSizeCohereModels.hpp"

#include "BenchTiming.hpp"
#include "Platform/ModelRuntime/FeatureProvider.hpp"
#include "Platform/ModelRuntime/Model.hpp"
#include "Sonalith/ASR/Cohere/CohereMelSpectrogram.hpp"
#include "Sonalith/ASR/Cohere/CoherePipeline.hpp"
#include "Support/TestFiles.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <random>
#include <string>

namespace {

using namespace sonalith;
using Clock = std::chrono::steady_clock;
constexpr double kAudioSeconds = 35.0;

std::vector<float> speechLikeAudio(size_t samples) {
    std::vector<float> audio(samples);
    std::mt19937 random(3);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    for (size_t i = 0; i < samples; ++i) {
        audio[i] = 0.3f * float(std::sin(2 * std::numbers::pi * 180.0 * double(i) / 16000.0)) + noise(random);
    }
    return audio;
}


// The front end's steps with each frame's spectrum taken by a direct DFT: the reference the
// FFT path is measured against. Only the spectrum differs; the filter bank, logarithm and
// normalisation are the same work.
double directTransformFrontEnd(const CohereMelSpectrogram& front, const std::vector<float>& audio) {
    const int n = front.nFFT(), bins = n / 2 + 1, hop = front.config().hopLength, bands = front.config().nMels;
    std::vector<float> padded(audio.size() + size_t(n), 0.0f);
    std::copy(audio.begin(), audio.end(), padded.begin() + n / 2);
    std::vector<std::complex<float>> twiddles(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) twiddles[size_t(i)] = std::polar(1.0f, float(-2 * std::numbers::pi * i / n));
    const int frames = int((padded.size() - size_t(n)) / size_t(hop) + 1);
    std::vector<float> frame(static_cast<size_t>(n)), power(static_cast<size_t>(bins)), mel(static_cast<size_t>(frames) * static_cast<size_t>(bands));
    for (int t = 0; t < frames; ++t) {
        for (int i = 0; i < n; ++i) frame[size_t(i)] = padded[size_t(t * hop + i)] * front.paddedWindow()[size_t(i)];
        for (int k = 0; k < bins; ++k) {
            std::complex<float> sum = 0;
            for (int i = 0; i < n; ++i) sum += frame[size_t(i)] * twiddles[size_t((k * i) % n)];
            power[size_t(k)] = std::norm(sum);
        }
        for (int m = 0; m < bands; ++m) {
            float energy = 0;
            for (int k = 0; k < bins; ++k) energy += front.melFilter()[size_t(m)][size_t(k)] * power[size_t(k)];
            mel[size_t(t) * size_t(bands) + size_t(m)] = std::log(front.config().logZeroGuard + energy);
        }
    }
    return double(mel[mel.size() / 2]);
}

void frontEnd(int repetitions) {
    const auto audio = speechLikeAudio(size_t(kAudioSeconds * 16000));
    CohereMelSpectrogram front(CohereMelSpectrogram::Config{});
    volatile float sink = 0;
    const double fast = benchsupport::bestSeconds(repetitions, [&] { sink = front.compute(audio).mel[5][100]; });
    const double direct = benchsupport::bestSeconds(1, [&] { sink = float(directTransformFrontEnd(front, audio)); });
    (void)sink;
    std::printf("front end: %.0f audio s per wall s (FFT), %.1f (direct DFT reference), ratio %.1fx\n", kAudioSeconds / fast,
                kAudioSeconds / direct, direct / fast);
}

// The same number of decoder calls as the window's decoding, with the caches fed back and
// nothing else done between calls.
double barePredictions(const ml::Model& decoder, int calls) {
    using ml::MultiArray;
    const auto type = ml::MultiArrayDataType::Float16;
    ml::DictionaryFeatureProvider inputs;
    MultiArray id({1, 1}, ml::MultiArrayDataType::Int32), position({1, 1}, ml::MultiArrayDataType::Int32);
    inputs.set("input_id", id);
    inputs.set("position_id", position);
    inputs.set("encoder_hidden_states", MultiArray({1, 438, 1024}, type));
    inputs.set("cross_attention_mask", MultiArray({1, 1, 1, 438}, type));
    inputs.set("attention_mask", MultiArray({1, 1, 1, 108}, type));
    std::vector<std::string> caches;
    for (const char* kind : {"k", "v"}) {
        for (int i = 0; i < 8; ++i) caches.push_back(std::string(kind) + "_cache_" + std::to_string(i));
    }
    for (const auto& name : caches) inputs.set(name, MultiArray({1, 8, 108, 128}, type));
    const auto start = Clock::now();
    for (int call = 0; call < calls; ++call) {
        position.data<int32_t>()[0] = call;
        const auto outputs = decoder.prediction(inputs);
        for (const auto& name : caches) inputs.set(name, *outputs.multiArray(name + "_out"));
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The decoding loop's own work for `calls` steps, without the predictions: the self mask, the
// inputs gathered by name, the scores copied from a half-precision logits array, repetition
// penalty and 3-gram ban over the growing history, the greedy choice.
double loopWork(int calls) {
    using ml::MultiArray;
    MultiArray logits({1, 1, 16384}, ml::MultiArrayDataType::Float16);
    MultiArray cache({1, 8, 108, 128}, ml::MultiArrayDataType::Float16);
    std::vector<int64_t> history;
    std::mt19937 random(5);
    volatile int64_t sink = 0;
    const auto start = Clock::now();
    for (int call = 0; call < calls; ++call) {
        ml::DictionaryFeatureProvider inputs;
        inputs.set("attention_mask", CoherePipeline::buildSelfAttentionMask(call, true, ml::MultiArrayDataType::Float16));
        for (int i = 0; i < 16; ++i) inputs.set("cache_" + std::to_string(i), cache);
        std::vector<float> scores = CoherePipeline::copyLogitsFloat32(logits);
        CoherePipeline::applyRepetitionPenalty(scores, history, 1.1f);
        CoherePipeline::applyNoRepeatNgram(scores, history, 3);
        sink = std::max_element(scores.begin(), scores.end()) - scores.begin();
        history.push_back(int64_t(random() % 16384));
    }
    (void)sink;
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void decoding(int repetitions) {
    testsupport::TemporaryDirectory folder;
    benchsupport::writeRealSizeCohereSet(folder.path());
    const auto models = CoherePipeline::loadModels(folder.path(), folder.path(), folder.path(), CoherePipeline::DecoderVariant::v2,
                                                   ml::ComputeUnits::all);
    const CoherePipeline pipeline(std::make_shared<const CohereMelSpectrogram>(CohereMelSpectrogram::Config{}));
    const auto audio = speechLikeAudio(size_t(kAudioSeconds * 16000));
    pipeline.transcribe(audio, models, CohereAsrConfig::Language::english, 98);  // warm-up
    double decode = 1e30, bare = 1e30;
    size_t tokens = 0;
    int calls = 0;
    // Alternating runs, the best of each: on a shared machine single runs differ by more than
    // the loop's own work.
    for (int i = 0; i < repetitions; ++i) {
        const auto result = pipeline.transcribe(audio, models, CohereAsrConfig::Language::english, 98, 1.1f, 3);
        tokens = result.tokenIds.size();
        calls = tokens == 99 ? 108 : int(10 + tokens);
        decode = std::min(decode, result.decoderSeconds);
        bare = std::min(bare, barePredictions(*models.decoder, calls));
    }
    const double work = loopWork(calls);
    std::printf("decoding: %zu tokens in %d decoder calls, best %.2f s: %.1f tokens/s; bare predictions best %.2f s "
                "(difference %.1f %%)\n",
                tokens, calls, decode, double(tokens) / decode, bare, 100.0 * (decode - bare) / decode);
    std::printf("decoding loop without predictions: %.2f ms for %d steps = %.3f %% of the decoding time\n", 1000.0 * work, calls,
                100.0 * work / decode);
}

}  // namespace

int main(int argc, char** argv) {
    const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    benchsupport::printLoadAverage();
    const std::string only = argc > 2 ? argv[2] : "";
    if (only.empty() || only == "frontend") frontEnd(repetitions);
    if (only.empty() || only == "decoding") decoding(repetitions);
    return 0;
}
