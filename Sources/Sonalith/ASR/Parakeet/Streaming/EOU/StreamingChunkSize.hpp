#pragma once

#include "Sonalith/Repo.hpp"

#include <string>

namespace sonalith {

// The latency variants of the end-of-utterance model, each a separately converted model set.
//
//   case     chunkSamples  melFrames  durationMs  validOutputLen  shiftSamples  preCacheSize
//   ms160        2560         17         160            2             1280           16
//   ms320       10080         64         630            4             5120            9
//   ms1280      20480        129        1280           16            20480           16
//
// `durationMs` is the window's length (so 630 for the 320 ms variant, whose window advances
// by 320 ms inside 630 ms of audio).
class StreamingChunkSize {
public:
    enum Case : int { ms160, ms320, ms1280 };

    constexpr StreamingChunkSize(Case value) : value_(value) {}  // NOLINT: a case is a chunk size

    constexpr Case value() const { return value_; }
    int chunkSamples() const;    // 16 kHz samples in one encoder window
    int melFrames() const;       // chunkSamples / 160 + 1
    int durationMs() const;      // chunkSamples / 16
    int validOutputLen() const;  // encoder frames decoded per window
    int shiftSamples() const;    // window advance
    int preCacheSize() const;    // mel frames of the encoder's pre-cache
    std::string modelSubdirectory() const;  // "160ms", "320ms", "1280ms"
    Repo repo() const;           // the model repository of this latency
    // Window advance in milliseconds over decoded frames, rounded: 40, 80, 80.
    int millisecondsPerDecodedFrame() const;

    friend constexpr bool operator==(StreamingChunkSize a, StreamingChunkSize b) { return a.value_ == b.value_; }

private:
    Case value_;
};

}  // namespace sonalith
