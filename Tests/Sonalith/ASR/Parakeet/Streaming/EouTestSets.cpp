/*
 * Helpers for end-of-utterance streaming tests. They write a generated model set once per distinct
 * chunk size and option mix into a program-wide temporary directory. They load a
 * StreamingEouAsrManager from such a set, install callbacks that record partial and
 * end-of-utterance texts, and feed a clip piece by piece with processing after each piece.
 */
#include "EouTestSets.hpp"

#include "StreamingTestSupport.hpp"

#include <map>
#include <mutex>

namespace sonalith::streamingtest {

namespace fs = std::filesystem;

// The return after the switch covers chunk values outside the three listed cases.
testsupport::EouSetLatency eouLatency(StreamingChunkSize chunkSize) {
    switch (chunkSize.value()) {
    case StreamingChunkSize::ms160: return testsupport::EouSetLatency::ms160;
    case StreamingChunkSize::ms320: return testsupport::EouSetLatency::ms320;
    case StreamingChunkSize::ms1280: return testsupport::EouSetLatency::ms1280;
    }
    return testsupport::EouSetLatency::ms160;
}

// These statics live for the whole test program, so written folders persist and are reused. The
// key encodes every option that changes the written set. A new EouSetOptions field that alters the
// output must join the key, or two different sets would share one folder.
fs::path eouSetFolder(StreamingChunkSize chunkSize, const testsupport::EouSetOptions& options) {
    static testsupport::TemporaryDirectory directory;
    static std::map<std::string, fs::path> written;
    static std::mutex mutex;
    const std::string key = chunkSize.modelSubdirectory() + (options.writeFused ? "-f" : "") +
                            (options.omitEncodedOutput ? "-noencoded" : "") + "-u" + std::to_string(options.decoderSteps) +
                            "-p" + std::to_string(options.jointFailureProbability) + "-omit" + options.omitOutput +
                            (options.jointEmitsFollower ? "-follower" : "");
    // The lock covers both the lookup and the write, so concurrent callers never write the same
    // folder twice or race on the map.
    std::lock_guard lock(mutex);
    auto found = written.find(key);
    if (found != written.end()) return found->second;
    const fs::path folder = directory.path() / key;
    testsupport::writeEouSet(folder, eouLatency(chunkSize), options);
    written.emplace(key, folder);
    return folder;
}

std::unique_ptr<StreamingEouAsrManager> loadedEouManager(StreamingChunkSize chunkSize,
                                                         const testsupport::EouSetOptions& options, int eouDebounceMs,
                                                         bool debugFeatures) {
    // The manager uses a default ModelConfiguration. Loading happens from the cached folder for
    // these options.
    auto manager = std::make_unique<StreamingEouAsrManager>(ml::ModelConfiguration{}, chunkSize, eouDebounceMs, debugFeatures);
    manager->loadModels(eouSetFolder(chunkSize, options));
    return manager;
}

void record(StreamingEouAsrManager& manager, EouRecording& recording) {
    // Both callbacks capture recording by reference, so it must outlive any callback the manager
    // still makes.
    manager.setPartialCallback([&recording](const std::string& text) { recording.partials.push_back(text); });
    manager.setEouCallback([&recording](const std::string& text) { recording.eouTexts.push_back(text); });
}

// Each step appends at most pieceSamples samples and then processes. Only the last piece can be
// shorter: 4000 samples in pieces of 1600 go as 1600, 1600, 800. An empty clip appends nothing.
void stream(StreamingEouAsrManager& manager, const std::vector<float>& clip, size_t pieceSamples) {
    for (size_t begin = 0; begin < clip.size(); begin += pieceSamples) {
        const size_t end = std::min(clip.size(), begin + pieceSamples);
        manager.appendAudio(pcmBuffer(std::span<const float>(clip.data() + begin, end - begin)));
        manager.processBufferedAudio();
    }
}

}  // namespace sonalith::streamingtest
