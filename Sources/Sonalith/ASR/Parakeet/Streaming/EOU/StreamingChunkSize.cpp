/*
 * Maps each latency case of the end-of-utterance model to one fixed table row; every accessor
 * reads its field from that row. The milliseconds per decoded frame is the only value computed
 * rather than stored.
 */
#include "Sonalith/ASR/Parakeet/Streaming/EOU/StreamingChunkSize.hpp"

#include <cmath>

namespace sonalith {
namespace {

struct Row {
    int chunkSamples;
    int melFrames;
    int durationMs;
    int validOutputLen;
    int shiftSamples;
    int preCacheSize;
    const char* subdirectory;
    Repo::Case repo;
};

// The table is indexed by the enum's integer value, so the rows must stay in the order ms160,
// ms320, ms1280.
const Row& row(StreamingChunkSize::Case value) {
    static const Row rows[] = {
        {2560, 17, 160, 2, 1280, 16, "160ms", Repo::parakeetEou160},
        {10080, 64, 630, 4, 5120, 9, "320ms", Repo::parakeetEou320},
        {20480, 129, 1280, 16, 20480, 16, "1280ms", Repo::parakeetEou1280},
    };
    return rows[value];
}

}  // namespace

int StreamingChunkSize::chunkSamples() const { return row(value_).chunkSamples; }
int StreamingChunkSize::melFrames() const { return row(value_).melFrames; }
int StreamingChunkSize::durationMs() const { return row(value_).durationMs; }
int StreamingChunkSize::validOutputLen() const { return row(value_).validOutputLen; }
int StreamingChunkSize::shiftSamples() const { return row(value_).shiftSamples; }
int StreamingChunkSize::preCacheSize() const { return row(value_).preCacheSize; }
std::string StreamingChunkSize::modelSubdirectory() const { return row(value_).subdirectory; }
Repo StreamingChunkSize::repo() const { return row(value_).repo; }

int StreamingChunkSize::millisecondsPerDecodedFrame() const {
    // This is the advance at 16 kHz spread over the decoded frames. For ms160 it is 1280 × 1000 /
    // (2 × 16000) = 40, and for ms320 it is 5120000 / 64000 = 80.
    const float ms = float(shiftSamples()) * 1000.0f / (float(validOutputLen()) * 16000.0f);
    return static_cast<int>(std::lround(ms));
}

}  // namespace sonalith
