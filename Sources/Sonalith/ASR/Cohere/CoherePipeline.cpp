/*
 * Runs Cohere recognition. transcribe sends audio of at most one window to transcribeWindow and
 * longer audio to transcribeLong. transcribeLong walks the audio in overlapping windows and joins
 * their token streams with mergeTokenStreams. transcribeWindow computes log-mel features with the
 * shared front end, fits them to 3500 frames, runs the encoder and then the decoder chosen by the
 * model variant, timing each stage. Token ids become text once, after all windows are merged.
 */
#include "Sonalith/ASR/Cohere/CoherePipeline.hpp"

#include "Platform/ModelRuntime/Model.hpp"
#include "Sonalith/ASR/Cohere/CohereAsrError.hpp"
#include "Sonalith/ASR/Cohere/CohereMelSpectrogram.hpp"
#include "Sonalith/Shared/FiniteSamples.hpp"

#include <algorithm>
#include <chrono>

namespace sonalith {
namespace {

constexpr int kWindowFrames = 3500;  // 35 s at 100 frames per second
// Samples per window; transcribe compares the audio length with this to choose the single-window
// or windowed path.
constexpr int64_t kWindowSamples = CohereAsrConfig::maxSamples;
// Distance between window starts. The seconds value is cast to an integer before it is scaled by
// the sample rate, so a fractional part would be dropped.
constexpr int64_t kHopSamples = static_cast<int64_t>(CohereAsrConfig::chunkHopSeconds) * CohereAsrConfig::sampleRate;
constexpr int64_t kOverlapSamples = static_cast<int64_t>(CohereAsrConfig::chunkOverlapSeconds) * CohereAsrConfig::sampleRate;
// Merging compares at most the last 32 tokens so far with the first 32 of the next window, and
// cuts only on a common run of at least 4.
constexpr int kSeamTokens = 32;
constexpr int kSeamMinMatch = 4;

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

std::string_view CoherePipeline::compiledFileName(DecoderVariant variant) {
    return variant == DecoderVariant::v2 ? "cohere_decoder_cache_external_v2.mlmodelc"
                                         : "cohere_decoder_cache_external.mlmodelc";
}

// Only v2 gets the fixed-size self-attention mask; every other variant gets the growing one.
bool CoherePipeline::usesStaticSelfMask(DecoderVariant variant) { return variant == DecoderVariant::v2; }

std::string_view CoherePipeline::variantName(DecoderVariant variant) {
    return variant == DecoderVariant::v2 ? "v2" : "v1";
}

CoherePipeline::CoherePipeline(std::shared_ptr<const CohereMelSpectrogram> melExtractor)
    : melExtractor_(std::move(melExtractor)) {
    // A null front end is rejected before its config is read.
    if (!melExtractor_) throw CohereAsrError::invalidInput("no mel front end given");
    const int bands = melExtractor_->config().nMels;
    if (bands != CohereAsrConfig::numMelBins) {
        throw CohereAsrError::invalidInput("the mel front end must have " + std::to_string(CohereAsrConfig::numMelBins) +
                                           " bands for the encoder (got " + std::to_string(bands) + ")");
    }
}

CoherePipeline::~CoherePipeline() = default;

CoherePipeline::WindowTokens CoherePipeline::transcribeWindow(std::span<const float> audio, const LoadedModels& models,
                                                              const DecodingSettings& settings) const {
    auto features = melExtractor_->compute(audio);
    // Features are fitted to exactly 3500 frames. featureLength is the valid count capped at 3500,
    // and it is 0 when the audio is shorter than one hop.
    auto [mel, featureLength] = CohereMelSpectrogram::padOrTruncate(std::move(features.mel), features.validFrames, kWindowFrames);
    if (featureLength < 1) throw CohereAsrError::invalidInput("Audio too short to extract mel features");

    WindowTokens window;
    const auto encoderStart = Clock::now();
    // The encoder returns its hidden states and the count of encoder frames that hold audio, and
    // both go to the decoder.
    auto [hidden, validFrames] = runEncoder(mel, featureLength, *models.encoder);
    window.encoderSeconds = secondsSince(encoderStart);

    const auto decoderStart = Clock::now();
    // The model's variant decides whether the decoder gets the static self mask or the growing
    // one.
    window.tokens = decodeCacheExternal(hidden, validFrames, settings, *models.decoder,
                                        usesStaticSelfMask(models.decoderVariant));
    window.decoderSeconds = secondsSince(decoderStart);
    return window;
}

CoherePipeline::TranscriptionResult CoherePipeline::transcribe(std::span<const float> audio, const LoadedModels& models,
                                                               CohereAsrConfig::Language language, int maxNewTokens,
                                                               float repetitionPenalty, int noRepeatNgram) const {
    // One window covers 35 s; anything longer would silently lose its tail, so it takes the
    // windowed path instead.
    if (static_cast<int64_t>(audio.size()) > kWindowSamples) {
        return transcribeLong(audio, models, language, maxNewTokens, repetitionPenalty, noRepeatNgram);
    }
    // Only this path checks here; longer audio is checked inside transcribeLong. Timing starts
    // after the check.
    requireFiniteSamples(audio, CohereAsrError::invalidInput);
    const auto start = Clock::now();
    WindowTokens window = transcribeWindow(audio, models, {language, maxNewTokens, repetitionPenalty, noRepeatNgram});
    TranscriptionResult result;
    // Text is produced from the tokens before they are moved into the result.
    result.text = convertTokensToText(window.tokens, models.vocabulary);
    result.tokenIds = std::move(window.tokens);
    result.encoderSeconds = window.encoderSeconds;
    result.decoderSeconds = window.decoderSeconds;
    result.totalSeconds = secondsSince(start);
    return result;
}

CoherePipeline::TranscriptionResult CoherePipeline::transcribeLong(std::span<const float> audio, const LoadedModels& models,
                                                                   CohereAsrConfig::Language language, int maxNewTokens,
                                                                   float repetitionPenalty, int noRepeatNgram) const {
    requireFiniteSamples(audio, CohereAsrError::invalidInput);
    const auto start = Clock::now();
    const DecodingSettings settings{language, maxNewTokens, repetitionPenalty, noRepeatNgram};
    const int64_t total = static_cast<int64_t>(audio.size());
    TranscriptionResult result;
    // Windows start at 0 and advance by the hop, and each is cut at the end of the audio, so the
    // last one may be shorter than 35 s.
    for (int64_t windowStart = 0;;) {
        const int64_t windowEnd = std::min(windowStart + kWindowSamples, total);
        WindowTokens window = transcribeWindow(audio.subspan(size_t(windowStart), size_t(windowEnd - windowStart)), models,
                                               settings);
        result.encoderSeconds += window.encoderSeconds;
        result.decoderSeconds += window.decoderSeconds;
        // The first join returns the window's tokens unchanged, because the merged stream is still
        // empty.
        result.tokenIds = mergeTokenStreams(result.tokenIds, window.tokens, kSeamTokens, kSeamMinMatch);
        // Stops once this window reaches the end. Example: with 64 s of audio, the window at 30 s
        // would reach 65 s, so it is the last.
        if (windowStart + kWindowSamples >= total) break;
        const int64_t next = windowStart + kHopSamples;
        // Also stops when the next start would lie at or past the end, or within the last
        // kOverlapSamples of it.
        if (next >= total || total - next <= kOverlapSamples) break;
        windowStart = next;
    }
    result.text = convertTokensToText(result.tokenIds, models.vocabulary);
    result.totalSeconds = secondsSince(start);
    return result;
}

std::vector<int64_t> CoherePipeline::mergeTokenStreams(const std::vector<int64_t>& prefix, const std::vector<int64_t>& suffix,
                                                       int windowTokens, int minMatch) {
    // An empty side leaves the other stream unchanged.
    if (prefix.empty()) return suffix;
    if (suffix.empty()) return prefix;
    // Only the last windowTokens ids of the prefix and the first windowTokens of the suffix are
    // compared; a negative value compares none.
    const size_t window = static_cast<size_t>(std::max(windowTokens, 0));
    const size_t tailLength = std::min(window, prefix.size());
    const size_t headLength = std::min(window, suffix.size());
    const int64_t* tail = prefix.data() + (prefix.size() - tailLength);
    const int64_t* head = suffix.data();

    // Longest common run ending at (i, j); only a strictly longer run replaces the best, so the
    // first one found in scan order wins ties.
    std::vector<size_t> previous(headLength + 1, 0), current(headLength + 1, 0);
    size_t bestLength = 0, bestSuffixEnd = 0;
    for (size_t i = 0; i < tailLength; ++i) {
        for (size_t j = 0; j < headLength; ++j) {
            // Two-row dynamic programming: current[j+1] is the length of the common run ending at
            // tail[i] and head[j]. The swap makes this row the previous one for i + 1.
            current[j + 1] = tail[i] == head[j] ? previous[j] + 1 : 0;
            if (current[j + 1] > bestLength) {
                bestLength = current[j + 1];
                // Only the run's end in the suffix is kept: its tokens are already in the prefix,
                // so the suffix resumes right after them.
                bestSuffixEnd = j + 1;
            }
        }
        std::swap(previous, current);
    }
    std::vector<int64_t> merged = prefix;
    // Example with minMatch 3: a prefix ending 7 8 9 10 and a suffix 8 9 10 11 12 give a run
    // ending at suffix position 3, so 11 12 are appended. Prefix tokens after the run are kept,
    // and a run shorter than minMatch appends the whole suffix.
    const size_t skip = bestLength >= static_cast<size_t>(std::max(minMatch, 0)) && bestLength > 0 ? bestSuffixEnd : 0;
    merged.insert(merged.end(), suffix.begin() + static_cast<std::ptrdiff_t>(skip), suffix.end());
    return merged;
}

}  // namespace sonalith
