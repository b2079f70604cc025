// Paraformer and SenseVoice speed on real-size random-weight sets (see RealSizeOfflineAsrModels),
// each against a baseline measured in the same run: a 30.72 s clip (512 feature frames, the
// largest bucket the Paraformer decoder takes) transcribed, in audio seconds per wall second,
// against the bare predictions of the same models on the same inputs; the difference is the
// recogniser's own work (copies, integrate-and-fire, greedy decoding, text).
// A small timing program: `OfflineAsrBench [repetitions [paraformer|sensevoice]]` prints one line
// per engine; transcriptions and bare runs alternate and the best of each counts.
#include "RealSizeOfflineAsrModels.hpp"

#include "BenchTiming.hpp"
#include "Platform/ModelRuntime/FeatureProvider.hpp"
#include "Platform/ModelRuntime/Model.hpp"
#include "Sonalith/ASR/Paraformer/ParaformerCif.hpp"
#include "Sonalith/ASR/Paraformer/ParaformerManager.hpp"
#include "Sonalith/ASR/SenseVoice/SenseVoiceManager.hpp"
#include "Support/OfflineAsrModelSets.hpp"
#include "Support/TestFiles.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

namespace {

using namespace sonalith;
using ml::MultiArray;
using Clock = std::chrono::steady_clock;
constexpr int kFrames = 512;
constexpr double kAudioSeconds = kFrames * 0.06;

std::vector<float> clip() {
    std::vector<int> codes(kFrames);
    std::mt19937 random(9);
    for (int& code : codes) code = int(random() % 300);
    return testsupport::offlineClip(codes);
}


MultiArray floats(std::vector<int64_t> shape) { return MultiArray(std::move(shape), ml::MultiArrayDataType::Float32); }
MultiArray int32(int32_t value) {
    MultiArray array({1}, ml::MultiArrayDataType::Int32);
    array.data<int32_t>()[0] = value;
    return array;
}

void report(const char* engine, double transcribe, double bare) {
    std::printf("%s: %.2f audio s per wall s (%.2f s per %.2f s clip); bare predictions %.2f s; recogniser's own work %.1f %%\n",
                engine, kAudioSeconds / transcribe, transcribe, kAudioSeconds, bare, 100.0 * (transcribe - bare) / transcribe);
}

// Transcriptions and bare runs alternate, so that a busy spell of the machine hits both alike.
template <typename Transcribe, typename Bare>
void compare(const char* engine, int repetitions, Transcribe&& transcribe, Bare&& bare) {
    double bestTranscribe = 1e30, bestBare = 1e30;
    for (int i = 0; i < repetitions; ++i) {
        bestTranscribe = std::min(bestTranscribe, benchsupport::bestSeconds(1, transcribe));
        bestBare = std::min(bestBare, benchsupport::bestSeconds(1, bare));
    }
    report(engine, bestTranscribe, bestBare);
}

void paraformer(int repetitions) {
    testsupport::TemporaryDirectory folder;
    benchsupport::writeRealSizeParaformerSet(folder.path());
    const auto models = ParaformerModels::load(folder.path(), ParaformerPrecision::fp16);
    const ParaformerManager manager(models);
    const auto audio = clip();
    compare("paraformer", repetitions, [&] { (void)manager.transcribe(audio); }, [&] {
        (void)models.preprocessor->prediction(ml::DictionaryFeatureProvider({{"waveform", floats({1, int64_t(audio.size())})}}));
        const auto encoded = models.encoder->prediction(
            ml::DictionaryFeatureProvider({{"speech", floats({1, kFrames, 560})}, {"speech_lengths", int32(kFrames)}}));
        (void)models.cifAlphas->prediction(ml::DictionaryFeatureProvider({{"enc_out", *encoded.multiArray("enc_out")}}));
        (void)models.decoder->prediction(ml::DictionaryFeatureProvider(
            {{"enc", floats({1, 512, 512})}, {"elen", int32(kFrames)}, {"ac", floats({1, 128, 512})}, {"tn", int32(128)}}));
    });
    std::vector<std::vector<float>> rows(kFrames, std::vector<float>(512, 0.25f));
    std::vector<float> alphas(kFrames, 0.4f);
    const double cif = benchsupport::bestSeconds(repetitions, [&] { (void)ParaformerCif::integrateAndFire(rows, alphas); });
    std::printf("paraformer integrate-and-fire over %d frames: %.3f ms\n", kFrames, 1000.0 * cif);
}

void senseVoice(int repetitions) {
    testsupport::TemporaryDirectory folder;
    benchsupport::writeRealSizeSenseVoiceSet(folder.path());
    const auto models = SenseVoiceModels::load(folder.path(), SenseVoiceEncoderPrecision::fp16);
    const SenseVoiceManager manager(models, 0, 15);
    const auto audio = clip();
    compare("sensevoice", repetitions, [&] { (void)manager.transcribe(audio); }, [&] {
        (void)models.preprocessor->prediction(ml::DictionaryFeatureProvider({{"waveform", floats({1, int64_t(audio.size())})}}));
        (void)models.encoder->prediction(ml::DictionaryFeatureProvider({{"speech", floats({1, kFrames, 560})},
                                                                         {"speech_lengths", int32(kFrames)},
                                                                         {"language", int32(0)}, {"textnorm", int32(15)}}));
    });
}

}  // namespace

int main(int argc, char** argv) {
    const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    benchsupport::printLoadAverage();
    const std::string only = argc > 2 ? argv[2] : "";
    if (only.empty() || only == "paraformer") paraformer(repetitions);
    if (only.empty() || only == "sensevoice") senseVoice(repetitions);
    return 0;
}
