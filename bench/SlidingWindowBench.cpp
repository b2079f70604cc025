// The sliding-window recogniser's own cost: 120 s of audio streamed through
// SlidingWindowAsrManager, window by window, against the same windows decoded straight through
// AsrManager (the same samples, padding, decoder state, seam de-duplication, text and timings),
// in the same run. The models are the tiny generated front end with a decoder and joint of the
// real sizes (two-layer LSTM of 640, joint over 8,193 tokens and 5 durations, random weights),
// steered to emit a token on every third frame.
//
// Each window's audio is handed in once the previous window's update has arrived, so the update
// delay of a window is the time from its last sample to its update. Printed: per window its
// start, its update delay and the direct decoding time; then both totals and the overhead of the
// recogniser in percent (target: under 5). Three alternating runs; each window keeps its best.
#include "RealSizeTdtModels.hpp"
#include "Sonalith/ASR/Parakeet/AsrManager.hpp"
#include "Sonalith/ASR/Parakeet/SlidingWindow/SlidingWindowAsrManager.hpp"
#include "Sonalith/ASR/Parakeet/SlidingWindow/SlidingWindowSchedule.hpp"
#include "Support/ModelBundleBuilder.hpp"
#include "Support/ParakeetModelSet.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <span>
#include <vector>

using namespace sonalith;
using namespace sonalith::benchsupport;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kSeconds = 120;
constexpr int kSampleRate = 16000;
constexpr size_t kBufferSamples = 1600;
constexpr int kRuns = 3;

AsrModels realSizeModels(const std::filesystem::path& directory) {
    const std::filesystem::path folder = directory / "parakeet-tdt-0.6b-v3";
    testsupport::writeParakeetSet(folder, testsupport::ParakeetSetVersion::v3);
    AsrModels models;
    models.version = AsrModelVersion::v3;
    models.configuration = AsrModels::defaultConfiguration();
    models.preprocessor = ml::Model::load(folder / "Preprocessor.mlmodelc");
    models.encoder = ml::Model::load(folder / "Encoder.mlmodelc");
    models.vocabulary = AsrModels::loadVocabulary(folder, AsrModelVersion::v3);
    std::mt19937 random{17};
    models.decoder = realSizeDecoder(directory / "real" / "Decoder.mlmodelc", random);
    models.joint = realSizeJoint(directory / "real" / "JointDecisionv3.mlmodelc", random);
    return models;
}

// Silent every third frame (a token), a code on the others (blank).
std::vector<float> clip() {
    std::vector<int> codes(static_cast<size_t>(kSeconds * kSampleRate / testsupport::kParakeetSamplesPerFrame));
    for (size_t frame = 0; frame < codes.size(); ++frame) codes[frame] = frame % 3 == 0 ? 0 : 100;
    return testsupport::parakeetClip(codes, int64_t(kSeconds) * kSampleRate);
}

audioio::PcmBuffer bufferOf(std::span<const float> samples) {
    auto buffer = audioio::PcmBuffer::make(audioio::AudioFormat::standard(16000.0, 1), uint32_t(samples.size()));
    std::copy(samples.begin(), samples.end(), buffer->floatData(0).begin());
    buffer->setFrameLength(uint32_t(samples.size()));
    return *buffer;
}

std::vector<SlidingWindowSchedule::Window> plannedWindows(const std::vector<float>& audio) {
    SlidingWindowSchedule schedule(SlidingWindowAsrConfig::defaultConfig());
    std::vector<SlidingWindowSchedule::Window> windows;
    schedule.append(audio);
    while (auto window = schedule.nextStreamingWindow()) {
        windows.push_back(*window);
        schedule.advance(*window);
    }
    while (auto window = schedule.nextFlushWindow()) {
        windows.push_back(*window);
        schedule.advance(*window);
    }
    return windows;
}

// The windows decoded as the recogniser decodes them, without its queue, task and bookkeeping.
std::vector<double> decodeDirectly(const AsrModels& models, const std::vector<SlidingWindowSchedule::Window>& windows) {
    AsrManager asr(ASRConfig::defaultConfig(), models);
    TdtDecoderState state(asr.decoderLayerCount());
    std::vector<int> accumulated;
    std::vector<double> seconds;
    for (const auto& window : windows) {
        const auto started = Clock::now();
        auto aligned = AsrManager::frameAlignedAudio(window.samples, accumulated.empty());
        aligned.samples.resize(std::max<size_t>(aligned.samples.size(), 240000), 0.0f);
        auto result = asr.executeMLInferenceWithTimings(aligned.samples, aligned.frameAlignedLength, std::nullopt,
                                                        state, 0, window.isLastChunk);
        auto tokens = result.hypothesis.ySequence;
        if (!accumulated.empty() && !tokens.empty()) {
            tokens = asr.removeDuplicateTokenSequence(accumulated, tokens, 12).deduped;
        }
        const auto text = asr.convertTokensToText(tokens);
        const auto timings = asr.createTokenTimings(tokens, std::vector<int>(tokens.size(), 0),
                                                    std::vector<float>(tokens.size(), 1.0f), {});
        benchmark::DoNotOptimize(text);
        benchmark::DoNotOptimize(timings);
        accumulated.insert(accumulated.end(), tokens.begin(), tokens.end());
        seconds.push_back(std::chrono::duration<double>(Clock::now() - started).count());
    }
    return seconds;
}

// The update delay of each window through the recogniser.
std::vector<double> streamThroughRecogniser(const AsrModels& models, const std::vector<float>& audio,
                                            const std::vector<SlidingWindowSchedule::Window>& windows) {
    auto manager = std::make_shared<SlidingWindowAsrManager>();
    manager->loadModels(models);
    auto updates = manager->transcriptionUpdates();
    manager->startStreaming();
    std::vector<double> delays;
    size_t handedIn = 0;
    for (size_t index = 0; index < windows.size(); ++index) {
        const auto& window = windows[index];
        const bool isFlush = window.isLastChunk || index + 1 == windows.size();
        const size_t windowEnd = isFlush ? audio.size() : size_t(window.startSample) + window.samples.size();
        while (handedIn < windowEnd) {
            const size_t end = std::min(windowEnd, handedIn + kBufferSamples);
            manager->streamAudio(bufferOf(std::span<const float>(audio.data() + handedIn, end - handedIn)));
            handedIn = end;
        }
        const auto lastSample = Clock::now();
        if (isFlush) {
            manager->finish();
            // A flush may cover more than one window; each one's delay counts from the end of input.
            while (updates.tryReceive()) delays.push_back(std::chrono::duration<double>(Clock::now() - lastSample).count());
            break;
        }
        updates.receive();
        delays.push_back(std::chrono::duration<double>(Clock::now() - lastSample).count());
    }
    return delays;
}

double sum(const std::vector<double>& values) {
    double total = 0;
    for (double value : values) total += value;
    return total;
}

}  // namespace

int main() {
    testsupport::TemporaryDirectory directory;
    const AsrModels models = realSizeModels(directory.path());
    const auto audio = clip();
    const auto windows = plannedWindows(audio);
    decodeDirectly(models, {windows.front()});  // first-use costs of the models stay out of the runs

    // Runs alternate and each window keeps its fastest time, so load from other processes on
    // the machine weighs on both sides alike.
    std::vector<double> direct(windows.size(), 1e9);
    std::vector<double> delays(windows.size(), 1e9);
    for (int run = 0; run < kRuns; ++run) {
        const auto directRun = decodeDirectly(models, windows);
        const auto delayRun = streamThroughRecogniser(models, audio, windows);
        for (size_t index = 0; index < windows.size(); ++index) {
            direct[index] = std::min(direct[index], directRun[index]);
            if (index < delayRun.size()) delays[index] = std::min(delays[index], delayRun[index]);
        }
    }

    std::printf("window  start_s  update_delay_s  direct_s\n");
    for (size_t index = 0; index < windows.size(); ++index) {
        std::printf("%6zu  %7.2f  %14.4f  %8.4f\n", index, double(windows[index].startSample) / kSampleRate,
                    delays[index], direct[index]);
    }
    const double directTotal = sum(direct);
    const double recogniserTotal = sum(delays);
    std::printf("direct %.4f s, recogniser %.4f s, overhead %.2f %% (target < 5 %%), %zu windows over %d s\n",
                directTotal, recogniserTotal, 100.0 * (recogniserTotal - directTotal) / directTotal, windows.size(),
                kSeconds);
    return 0;
}
