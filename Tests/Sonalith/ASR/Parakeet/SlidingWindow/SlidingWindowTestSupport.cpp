/*
 * Builds the shared fixtures of the sliding-window tests. These are tiny v3 Parakeet model sets,
 * written to disk and loaded once per option pair; synthetic clips made from runs of frame codes;
 * a streamer that feeds a clip to a manager in fixed buffers; and a non-blocking drain of the
 * update stream.
 */
#include "SlidingWindowTestSupport.hpp"

#include "../Streaming/StreamingTestSupport.hpp"
#include "Support/TestFiles.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>

namespace sonalith::slidingwindowtest {

namespace fs = std::filesystem;
using testsupport::ParakeetSetVersion;

// Results are cached per (probability, pieces) key for the life of the process. A miss writes a
// new set under a subfolder named by the cache size, 0 for the first distinct key and 1 for the
// next, so sets with other options never overwrite each other.
AsrModels tinyV3Models(float tokenProbability, const std::map<int, std::string>& pieces) {
    static testsupport::TemporaryDirectory directory;
    static std::map<std::pair<float, std::map<int, std::string>>, AsrModels> loaded;
    const auto key = std::make_pair(tokenProbability, pieces);
    if (auto found = loaded.find(key); found != loaded.end()) return found->second;
    const fs::path folder = directory.path() / std::to_string(loaded.size()) / testsupport::parakeetFolderName(ParakeetSetVersion::v3);
    testsupport::writeParakeetSet(folder, ParakeetSetVersion::v3, {.tokenProbability = tokenProbability});
    // Overridden pieces are patched into the vocabulary file before it is loaded; at() throws for
    // an id outside the vocabulary.
    if (!pieces.empty()) {
        auto vocabulary = nlohmann::json::parse(testsupport::readFile(folder / "parakeet_vocab.json"));
        for (const auto& [id, piece] : pieces) vocabulary.at(static_cast<size_t>(id)) = piece;
        testsupport::writeFile(folder / "parakeet_vocab.json", vocabulary.dump());
    }
    AsrModels models;
    models.version = AsrModelVersion::v3;
    models.configuration = AsrModels::defaultConfiguration();
    models.preprocessor = ml::Model::load(folder / "Preprocessor.mlmodelc");
    models.encoder = ml::Model::load(folder / "Encoder.mlmodelc");
    models.decoder = ml::Model::load(folder / AsrModelFiles::decoderFile(AsrModelVersion::v3));
    models.joint = ml::Model::load(folder / AsrModelFiles::jointFile(AsrModelVersion::v3));
    models.vocabulary = AsrModels::loadVocabulary(folder, AsrModelVersion::v3);
    // The copy stored in the cache is what this call returns, just as a later hit would.
    return loaded.emplace(key, models).first->second;
}

void installTinyV3Set(const fs::path& modelsDirectory) {
    testsupport::writeParakeetSet(modelsDirectory / testsupport::parakeetFolderName(ParakeetSetVersion::v3),
                                  ParakeetSetVersion::v3);
}

// Frames not covered by a run keep code 0. Runs include both ends, and codes.at throws for a frame
// outside [0, totalFrames).
std::vector<float> runClip(const std::vector<CodeRun>& runs, int totalFrames) {
    std::vector<int> codes(static_cast<size_t>(totalFrames), 0);
    for (const auto& run : runs) {
        for (int frame = run.firstFrame; frame <= run.lastFrame; ++frame) codes.at(static_cast<size_t>(frame)) = run.code;
    }
    return testsupport::parakeetClip(codes, static_cast<int64_t>(totalFrames) * testsupport::kParakeetSamplesPerFrame);
}

void streamClip(SlidingWindowAsrManager& manager, const std::vector<float>& clip, size_t bufferSamples) {
    for (size_t begin = 0; begin < clip.size(); begin += bufferSamples) {
        // The final buffer holds whatever remains, which may be fewer than bufferSamples.
        const size_t end = std::min(clip.size(), begin + bufferSamples);
        manager.streamAudio(streamingtest::pcmBuffer(std::span<const float>(clip.data() + begin, end - begin)));
    }
}

// tryReceive returns an empty optional once nothing is waiting, which ends the loop without
// blocking.
std::vector<SlidingWindowTranscriptionUpdate> drain(const SlidingWindowAsrManager::UpdateStream& stream) {
    std::vector<SlidingWindowTranscriptionUpdate> updates;
    while (auto update = stream.tryReceive()) updates.push_back(std::move(*update));
    return updates;
}

}  // namespace sonalith::slidingwindowtest
