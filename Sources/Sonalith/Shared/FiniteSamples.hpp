#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace sonalith {

namespace audioio {
class AudioFile;
class PcmBuffer;
}

// Finds audio samples that are not a number or infinite. One such sample reaching a model spreads
// through every frame computed from it, and the result comes back empty without an error, so
// every public entry point that takes samples refuses them with this check, and so does the
// audio layer where samples come in from outside: reading a file (`readFiniteFrames`), the
// converter and every `AudioSampleSource`. Stateless; any thread.

// The index of the first NaN or infinite value of `samples`; none when every value is finite.
// One pass in fixed blocks that the compiler vectorises; only a block holding a bad value is
// read a second time.
std::optional<size_t> firstNonFiniteSample(std::span<const float> samples);

// The first frame among the buffer's `frameLength()` frames with a NaN or infinite value in any
// channel; none for finite audio and for integer sample formats, which hold no such values.
std::optional<size_t> firstNonFiniteFrame(const audioio::PcmBuffer& buffer);

// "sample 12 is not a finite number": the detail of every refusal, in the caller's own indexing
// (samples of a span, frames of a buffer).
std::string nonFiniteSampleSentence(size_t index);

// Throws `makeError(nonFiniteSampleSentence(index))` for the first bad sample or frame, so an
// entry point refuses bad audio in its own error class: `requireFiniteSamples(samples,
// VadError::invalidAudio)`.
template <typename MakeError>
void requireFiniteSamples(std::span<const float> samples, MakeError makeError) {
    if (const std::optional<size_t> bad = firstNonFiniteSample(samples)) throw makeError(nonFiniteSampleSentence(*bad));
}

template <typename MakeError>
void requireFiniteSamples(const audioio::PcmBuffer& buffer, MakeError makeError) {
    if (const std::optional<size_t> bad = firstNonFiniteFrame(buffer)) throw makeError(nonFiniteSampleSentence(*bad));
}

// Reads like `file.read(buffer, frameCount)`, then refuses a frame with a NaN or infinite value
// (float files can hold them): throws `AudioIOError::readFailed` naming the file and the frame,
// counted from the start of the file ("sample 12 is not a finite number"). Every reading of an
// audio file into samples goes through here.
void readFiniteFrames(audioio::AudioFile& file, audioio::PcmBuffer& buffer, uint32_t frameCount);

}  // namespace sonalith
