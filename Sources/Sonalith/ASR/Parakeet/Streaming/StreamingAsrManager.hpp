#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace sonalith::audioio {
class PcmBuffer;
}

namespace sonalith {

// Receives the whole transcript so far each time processing adds tokens.
using PartialTranscriptCallback = std::function<void(const std::string& transcript)>;

// The common face of the chunked streaming recognisers: the caller loads the models, appends
// audio buffers, has the pending audio processed, reads partial text and ends with `finish`.
//
// Usual order: `loadModels()`; optionally `setPartialTranscriptCallback`; repeatedly
// `appendAudio` then `processBufferedAudio`; `finish` for the final text; `reset` to start
// again on the same models; `cleanup` when done.
//
// Threads: an implementation serialises its operations with one mutex of its own, so any
// thread may call any operation and one engine never runs two at once. Callbacks run on the
// thread that processes the audio, after the chunk's results are stored, with no engine lock
// held (a callback may call back into the engine). Errors are the engine's own (model,
// download, conversion and recogniser errors) and leave the engine usable.
class StreamingAsrManager {
public:
    virtual ~StreamingAsrManager() = default;

    // The engine and its chunk setting, for logs.
    virtual std::string displayName() const = 0;
    // Finds the engine's model folder in the models directory, downloads it through the model
    // hub when files are missing, loads the models and resets the streaming state.
    virtual void loadModels() = 0;
    // Converts the buffer to 16 kHz mono Float32 and appends it to the pending audio; no model
    // work. A conversion failure appends nothing, and so does a NaN or infinite sample, refused
    // with ASRError::nonFiniteAudio naming its frame.
    virtual void appendAudio(const audioio::PcmBuffer& buffer) = 0;
    // Runs the models over as much pending audio as the engine's chunking allows.
    virtual void processBufferedAudio() = 0;
    // Processes all remaining pending audio (padded as the engine needs) and returns the final
    // transcript of everything since the last reset or finish.
    virtual std::string finish() = 0;
    // Drops pending audio, accumulated tokens and streaming state; the models stay loaded.
    virtual void reset() = 0;
    // Resets and releases the loaded models.
    virtual void cleanup() = 0;
    // Installs the partial-transcript function, replacing any earlier one.
    virtual void setPartialTranscriptCallback(PartialTranscriptCallback callback) = 0;
    // The transcript of the tokens accumulated since the last reset or finish.
    virtual std::string getPartialTranscript() const = 0;
};

// One start time in milliseconds per emitted token, in emission order.
class StreamingAsrTokenTimestampProvider {
public:
    virtual ~StreamingAsrTokenTimestampProvider() = default;
    virtual std::vector<int64_t> getTokenTimestampsMs() const = 0;
};

// One vocabulary piece per emitted token, in emission order.
class StreamingAsrRawTokenProvider {
public:
    virtual ~StreamingAsrRawTokenProvider() = default;
    virtual std::vector<std::string> getRawTokenStrings() const = 0;
};

// The times in milliseconds at which an end of utterance was confirmed.
class StreamingAsrEouProvider {
public:
    virtual ~StreamingAsrEouProvider() = default;
    virtual std::vector<int64_t> getEouTimestampsMs() const = 0;
};

}  // namespace sonalith
