/*
 * Turns decoder tokens into text, per-token timings and an overall confidence, and trims from a
 * chunk the tokens that repeat the tail of the previous one. Text and timings look token ids up in
 * the vocabulary, which is taken from `snapshot()` on each call. Timings are sorted by frame and
 * shifted back by an emission delay read from the environment. Deduplication tries an exact
 * suffix-prefix overlap first and then a bounded substring search.
 */
#include "Sonalith/ASR/Parakeet/AsrManager.hpp"

#include "Sonalith/ASR/Parakeet/AsrManagerState.hpp"
#include "Sonalith/ASR/Parakeet/TokenDeduplication/SequenceOverlap.hpp"
#include "Sonalith/Shared/ASRConstants.hpp"
#include "Sonalith/Shared/TextRules.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <numeric>

namespace sonalith {
namespace {

// "TDT_EMISSION_DELAY_FRAMES" as a whole decimal integer with an optional sign; 1 otherwise.
int64_t emissionDelayFrames() {
    const char* value = std::getenv("TDT_EMISSION_DELAY_FRAMES");
    // The variable is read on every call, so changing it affects the next timing computation; a
    // missing or unparsable value means a delay of 1 frame.
    return value == nullptr ? 1 : TextRules::parseSignedDecimal(value).value_or(1);
}

// The frame a token starts on once the emission delay is taken off, never before the first;
// a delay near the ends of the 64-bit range saturates instead of wrapping.
int64_t delayedFrame(int timestamp, int64_t delay) {
    int64_t frame = 0;
    // For example, a timestamp of 5 with a delay of 1 gives frame 4, and timestamp 0 gives -1,
    // which is clamped to 0. On overflow, a huge positive delay lands at 0 and a huge negative one
    // at the 64-bit maximum.
    if (__builtin_sub_overflow(static_cast<int64_t>(timestamp), delay, &frame)) {
        frame = delay > 0 ? 0 : std::numeric_limits<int64_t>::max();
    }
    return std::max<int64_t>(frame, 0);
}

// Bundles one token's four values so that sorting by timestamp keeps them together.
struct TokenRecord {
    int tokenId;
    int timestamp;
    float confidence;
    int duration;
};

// This is a linear scan of the punctuation id list.
bool isPunctuation(int token) {
    const auto& ids = ASRConstants::punctuationTokens;
    return std::find(ids.begin(), ids.end(), token) != ids.end();
}

}  // namespace

std::string AsrManager::normalizedTimingToken(const std::string& token) {
    return TextRules::replacingWordStartMarks(token);
}

std::string AsrManager::convertTokensToText(const std::vector<int>& tokenIds) const {
    // Empty input returns at once without taking a vocabulary snapshot.
    if (tokenIds.empty()) {
        return "";
    }
    const std::shared_ptr<const TokenVocabulary> vocabulary = snapshot().vocabulary;
    std::string joined;
    for (int id : tokenIds) {
        // Ids missing from the vocabulary contribute nothing to the text.
        if (auto entry = vocabulary->find(id); entry != vocabulary->end()) {
            joined += entry->second;
        }
    }
    // Marks are replaced after joining, so "▁hello" and "▁world" become " hello world", which
    // trims to "hello world".
    return std::string(TextRules::trimmedSpacesAndTabs(TextRules::replacingWordStartMarks(joined)));
}

std::vector<TokenTiming> AsrManager::createTokenTimings(const std::vector<int>& tokenIds,
                                                        const std::vector<int>& timestamps,
                                                        const std::vector<float>& confidences,
                                                        const std::vector<int>& tokenDurations) const {
    // Mismatched timestamp or confidence counts mean tokens cannot be paired with their timings,
    // so no timings are produced at all.
    if (tokenIds.empty() || timestamps.size() != tokenIds.size() || confidences.size() != tokenIds.size()) {
        return {};
    }
    // A durations list of another length cannot be paired with the tokens; dropping tokens to
    // make it fit would lose words, so it counts as absent.
    const bool hasRealDurations = tokenDurations.size() == tokenIds.size();
    std::vector<TokenRecord> records;
    records.reserve(tokenIds.size());
    for (size_t i = 0; i < tokenIds.size(); ++i) {
        records.push_back({tokenIds[i], timestamps[i], confidences[i], hasRealDurations ? tokenDurations[i] : 0});
    }
    // A stable sort keeps tokens that share a timestamp in their emission order.
    std::stable_sort(records.begin(), records.end(),
                     [](const TokenRecord& a, const TokenRecord& b) { return a.timestamp < b.timestamp; });

    const int64_t delay = emissionDelayFrames();
    const double frameSeconds = ASRConstants::secondsPerEncoderFrame;
    auto startOf = [&](int timestamp) {
        return static_cast<double>(delayedFrame(timestamp, delay)) * frameSeconds;
    };
    const std::shared_ptr<const TokenVocabulary> vocabulary = snapshot().vocabulary;
    std::vector<TokenTiming> timings;
    timings.reserve(records.size());
    for (size_t i = 0; i < records.size(); ++i) {
        const TokenRecord& record = records[i];
        const double start = startOf(record.timestamp);
        // The end is the real duration, but at least one frame. Without a duration, it is the next
        // token's start, again at least one frame later. For example, with timestamps 10 and 14
        // and a delay of 1, the starts fall at frames 9 and 13; the first ends at 13 and the last
        // ends at 14.
        double end = start + frameSeconds;
        if (hasRealDurations && record.duration > 0) {
            end = start + std::max(record.duration * frameSeconds, frameSeconds);
        } else if (i + 1 < records.size()) {
            end = std::max(startOf(records[i + 1].timestamp), start + frameSeconds);
        }
        auto entry = vocabulary->find(record.tokenId);
        const std::string piece =
            entry != vocabulary->end() ? entry->second : "token_" + std::to_string(record.tokenId);
        // The final end is forced at least 1 ms past the start, so every timing has a positive
        // length.
        timings.push_back({normalizedTimingToken(piece), record.tokenId, start, std::max(end, start + 0.001),
                           record.confidence});
    }
    return timings;
}

float AsrManager::calculateConfidence(int tokenCount, bool isEmpty, const std::vector<float>& tokenConfidences) const {
    if (isEmpty) {
        // Empty text gets the minimum confidence whatever the token confidences say.
        return ASRConstants::minConfidence;
    }
    // Missing or miscounted confidences give a neutral 0.5 instead of a mean over the wrong number
    // of values.
    if (tokenConfidences.empty() || static_cast<int>(tokenConfidences.size()) != tokenCount) {
        logger_.warning("Expected token confidences but got none - this should not happen");
        return 0.5f;
    }
    const float sum = std::accumulate(tokenConfidences.begin(), tokenConfidences.end(), 0.0f);
    // `tokenCount` is nonzero here, because the list is non-empty and the same size as the count.
    const float mean = sum / static_cast<float>(tokenCount);
    return std::max(std::min(mean, ASRConstants::maxConfidence), ASRConstants::minConfidence);
}

AsrManager::DeduplicationResult AsrManager::removeDuplicateTokenSequence(const std::vector<int>& previous,
                                                                         const std::vector<int>& current,
                                                                         int maxOverlap) const {
    std::vector<int> remaining = current;
    int punctuationRemoved = 0;
    // When the previous chunk ends with the same punctuation token that this chunk starts with,
    // that token is dropped first and counted in `removedCount`.
    if (!previous.empty() && !remaining.empty() && previous.back() == remaining.front() &&
        isPunctuation(remaining.front())) {
        remaining.erase(remaining.begin());
        punctuationRemoved = 1;
    }
    const auto equal = [](int a, int b) { return a == b; };
    // This looks for an exact match between a suffix of `previous` and a prefix of `remaining`, at
    // most `maxOverlap` long; that prefix is removed.
    if (auto match = SequenceMatcher::findSuffixPrefixMatch(previous, remaining, maxOverlap, equal)) {
        logger_.debug("Found exact suffix-prefix overlap of length " + std::to_string(match->length));
        remaining.erase(remaining.begin(), remaining.begin() + match->length);
        return {std::move(remaining), match->length + punctuationRemoved};
    }
    // The fallback search is capped at 15 tokens of `previous` and the configured boundary search
    // frames.
    const int searchLength = std::min(static_cast<int>(previous.size()), 15);
    const int boundary = config_.tdtConfig.boundarySearchFrames;
    if (auto match = SequenceMatcher::findBoundedSubstringMatch(previous, remaining, searchLength, boundary, equal)) {
        logger_.debug("Found duplicate sequence length=" + std::to_string(match->length) +
                      " at currStart=" + std::to_string(match->rightStartIndex) +
                      " (boundarySearch=" + std::to_string(boundary) + ")");
        // Everything in `remaining` before the match is dropped along with the match; for example,
        // a match of length 3 starting at index 2 drops 5 tokens.
        const int dropped = match->rightStartIndex + match->length;
        remaining.erase(remaining.begin(), remaining.begin() + dropped);
        return {std::move(remaining), dropped + punctuationRemoved};
    }
    // When no overlap is found, only the leading punctuation token, if any, has been removed.
    return {std::move(remaining), punctuationRemoved};
}

}  // namespace sonalith
