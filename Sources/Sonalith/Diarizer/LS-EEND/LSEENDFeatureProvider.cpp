/*
 * Moves one stream's audio through two queues. Enqueued samples are resampled to the model rate
 * into the audio queue. processAudioQueueLocked turns whole audio chunks into log10 mel frames
 * minus a running mean and appends them to the mel queue. emitNextChunk then pops one mel chunk
 * and loads it, with a slice of the decoder mask, into the shared LSEENDInput. Every public
 * operation takes the one lock. Snapshots and rollbacks cover both queues, the mean statistics,
 * the mask position and the recurrent state, and reset clears them all.
 */
#include "Sonalith/Diarizer/LS-EEND/LSEENDFeatureProvider.hpp"

#include "Sonalith/Shared/AudioConverter.hpp"
#include "Sonalith/Shared/AudioMelSpectrogram.hpp"

#include <algorithm>
#include <utility>

namespace sonalith {

namespace {

// log10(e): a natural log multiplied by it becomes a base-10 log.
constexpr float kLog10Scale = 0.4342945f;

// Sized in samples for one model call's output frames, hopLength × subsampling × chunkSize; for
// example 160 × 10 × 10 = 16000.
StreamingChunkQueue audioQueueFor(const LSEENDMetadata& m) {
    const std::int64_t half = m.nFFT() / 2;
    return StreamingChunkQueue(m.hopLength * m.subsampling * m.chunkSize, half, half - m.hopLength, 1);
}

// Sized in mel frames for one call, subsampling × chunkSize. What is emitted must come to
// melFrames() × nMels floats or loadInputs throws; for example (10 − 1) × 10 + 2 × 7 + 1 = 105
// frames.
StreamingChunkQueue melQueueFor(const LSEENDMetadata& m) {
    return StreamingChunkQueue(m.subsampling * m.chunkSize, m.contextSize, m.contextSize - m.subsampling + 1, m.nMels);
}

AudioMelSpectrogramConfig melConfigFor(const LSEENDMetadata& m) {
    return AudioMelSpectrogramConfig{.sampleRate = static_cast<int>(m.sampleRate),
                                     .nMels = static_cast<int>(m.nMels),
                                     .nFFT = static_cast<int>(m.nFFT()),
                                     .hopLength = static_cast<int>(m.hopLength),
                                     .winLength = static_cast<int>(m.winLength),
                                     .preemph = 0.0f,
                                     .padTo = 1,
                                     .logFloor = 1e-10f,
                                     .logFloorMode = AudioMelSpectrogramConfig::LogFloorMode::clamped,
                                     .windowPeriodic = true};
}

}  // namespace

// A restored provider takes the snapshot's state, queues, mean statistics and mask position but
// builds a new converter and mel spectrogram. With hop 160, context 7, convDelay 2, subsampling 10
// and nFFT 512, flushSampleCount is 160 × (7 + 20) + 256 = 4576.
LSEENDFeatureProvider::LSEENDFeatureProvider(const LSEENDMetadata& metadata, std::optional<Snapshot> restoringFrom)
    : metadata_(metadata),
      melSpectrogram_(std::make_unique<AudioMelSpectrogram>(melConfigFor(metadata))),
      converter_(std::make_unique<AudioConverter>(static_cast<double>(metadata.sampleRate))),
      melQueue_(melQueueFor(metadata)),
      audioQueue_(audioQueueFor(metadata)),
      cmnMean_(static_cast<std::size_t>(metadata.nMels), 0.0f),
      flushSampleCount_(metadata.hopLength * (metadata.contextSize + metadata.convDelay * metadata.subsampling) +
                        metadata.nFFT() / 2) {
    // For example [0, 0, 1 × 10] for convDelay 2 and chunkSize 10.
    decoderMask_.assign(static_cast<std::size_t>(metadata.convDelay), 0.0f);
    decoderMask_.insert(decoderMask_.end(), static_cast<std::size_t>(metadata.chunkSize), 1.0f);
    if (!restoringFrom) {
        input_ = std::make_unique<LSEENDInput>(metadata);
        return;
    }
    input_ = std::make_unique<LSEENDInput>(metadata, std::move(restoringFrom->state));
    melQueue_ = std::move(restoringFrom->melQueue);
    audioQueue_ = std::move(restoringFrom->audioQueue);
    cmnMean_ = std::move(restoringFrom->cmnMean);
    cmnCount_ = restoringFrom->cmnCount;
    decoderMaskEnd_ = restoringFrom->decoderMaskEnd;
}

LSEENDFeatureProvider::~LSEENDFeatureProvider() = default;

std::int64_t LSEENDFeatureProvider::readyChunks() const {
    std::lock_guard guard(lock_);
    return melQueue_.readyChunks();
}

std::int64_t LSEENDFeatureProvider::processPendingAudio() {
    std::lock_guard guard(lock_);
    processAudioQueueLocked();
    return melQueue_.readyChunks();
}

void LSEENDFeatureProvider::enqueueAudio(std::span<const float> samples, std::optional<double> sampleRate,
                                         bool eagerPreprocessing) {
    std::vector<float> converted;
    samples = converter_->atTargetRate(samples, sampleRate, converted);
    std::lock_guard guard(lock_);
    audioQueue_.append(samples);
    if (eagerPreprocessing) processAudioQueueLocked();
}

std::int64_t LSEENDFeatureProvider::enqueueAudioFile(const std::filesystem::path& path) {
    const std::vector<float> samples = converter_->resampleAudioFile(path);
    std::lock_guard guard(lock_);
    audioQueue_.append(samples);
    processAudioQueueLocked();
    return static_cast<std::int64_t>(samples.size());
}

// Appends the silent tail, then pads so the unread samples beyond the context make whole chunks.
// With 20000 unread, context 256 and chunk 16000, beyond is 19744 and 12256 zeros are added. The
// outer modulo gives zero padding when already aligned, and the chunk > 0 test avoids a division
// by zero.
void LSEENDFeatureProvider::drainRightContextWithSilence(bool flush) {
    std::lock_guard guard(lock_);
    audioQueue_.append(std::vector<float>(static_cast<std::size_t>(flushSampleCount_), 0.0f));
    const std::int64_t beyond = std::max<std::int64_t>(0, audioQueue_.unreadFloats() - audioQueue_.contextFloats());
    const std::int64_t chunk = audioQueue_.chunkFloats();
    if (chunk > 0) audioQueue_.append(std::vector<float>(static_cast<std::size_t>((chunk - beyond % chunk) % chunk), 0.0f));
    if (flush) processAudioQueueLocked();
}

// The caller holds the lock. The mean is updated incrementally, mean += (x − mean) / n, over every
// frame since the last reset. Each frame is normalised against a mean that already includes it, so
// the first frame after a reset comes out all zeros.
void LSEENDFeatureProvider::processAudioQueueLocked() {
    const auto audio = audioQueue_.popAllChunks();
    if (!audio) return;
    auto result = melSpectrogram_->computeFlatTransposed(*audio, 0.0f, AudioMelSpectrogram::PaddingMode::prePadded);
    // Audio already popped is dropped when it yields no mel frames.
    if (result.melLength < 1) return;
    const auto bands = static_cast<std::size_t>(metadata_.nMels);
    std::vector<float>& mel = result.mel;
    for (std::int64_t frame = 0; frame < result.melLength; ++frame) {
        float* x = mel.data() + static_cast<std::size_t>(frame) * bands;
        cmnCount_ += 1;
        const float weight = 1.0f / static_cast<float>(cmnCount_);
        for (std::size_t b = 0; b < bands; ++b) {
            x[b] *= kLog10Scale;
            cmnMean_[b] += (x[b] - cmnMean_[b]) * weight;
            x[b] -= cmnMean_[b];
        }
    }
    melQueue_.append(std::span<const float>(mel.data(), static_cast<std::size_t>(result.melLength) * bands));
}

// The mask window slides by chunkSize per chunk until it ends at the pattern's end. With a pattern
// of 12 (convDelay 2, chunkSize 10), the first chunk gets [0, 0, 1 × 8] and warm-up 2, and every
// later chunk gets all ones and warm-up 0. Without a ready chunk it returns null and the mask
// position stays put.
LSEENDInput* LSEENDFeatureProvider::emitNextChunk() {
    std::lock_guard guard(lock_);
    processAudioQueueLocked();
    const auto chunk = melQueue_.popNextChunk();
    if (!chunk) return nullptr;
    const auto maskCount = static_cast<std::int64_t>(decoderMask_.size());
    const std::int64_t frames = metadata_.chunkSize;
    const std::int64_t end = std::min(maskCount, decoderMaskEnd_ + frames);
    decoderMaskEnd_ = end;
    const std::int64_t start = end - frames;
    const std::int64_t warmup = std::min(frames, maskCount - end);
    input_->loadInputs(*chunk, std::span<const float>(decoderMask_).subspan(static_cast<std::size_t>(start),
                                                                              static_cast<std::size_t>(frames)),
                       warmup);
    return input_.get();
}

LSEENDFeatureProvider::Snapshot LSEENDFeatureProvider::takeSnapshot() const {
    std::lock_guard guard(lock_);
    return Snapshot{input_->state().copy(), melQueue_, audioQueue_, cmnMean_, cmnCount_, decoderMaskEnd_};
}

void LSEENDFeatureProvider::rollback(Snapshot snapshot, bool keepingState) {
    std::lock_guard guard(lock_);
    // With keepingState the current recurrent state stays, and only the queues, statistics and
    // mask position go back.
    if (!keepingState) input_->setState(std::move(snapshot.state));
    melQueue_ = std::move(snapshot.melQueue);
    audioQueue_ = std::move(snapshot.audioQueue);
    cmnMean_ = std::move(snapshot.cmnMean);
    cmnCount_ = snapshot.cmnCount;
    decoderMaskEnd_ = snapshot.decoderMaskEnd;
}

void LSEENDFeatureProvider::reset() {
    std::lock_guard guard(lock_);
    std::fill(cmnMean_.begin(), cmnMean_.end(), 0.0f);
    cmnCount_ = 0;
    // Position 0 makes the next chunk start with the warm-up window again.
    decoderMaskEnd_ = 0;
    melQueue_.reset();
    audioQueue_.reset();
    input_->resetState();
}

}  // namespace sonalith
