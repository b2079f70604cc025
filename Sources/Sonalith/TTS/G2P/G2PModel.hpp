#pragma once

#include "Platform/Base/SonalithError.hpp"
#include "Sonalith/Shared/AppLogger.hpp"

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace sonalith {

namespace ml {
class Model;
}
struct G2PVocabulary;

// The neural English grapheme-to-phoneme model: an encoder-decoder pair that turns one word the
// lexicons lack into phoneme tokens by greedy decoding (at most 64 tokens, the whole prefix fed
// at each step).
//
// Reads "g2p_vocab.json", "G2PEncoder.mlmodelc" and "G2PDecoder.mlmodelc" from "Models/kokoro"
// under the synthesis cache root on first use (CPU only), and loads again on every call while a
// model is missing. The engine uses `shared()`; a separate instance loads on its own.
//
// Thread-safe: loading runs under a lock; predictions run outside it on the loaded models.
class G2PModel {
public:
    class G2PModelError : public SonalithError {
    public:
        enum class Kind { vocabLoadFailed, modelLoadFailed, encoderPredictionFailed, decoderPredictionFailed };

        static G2PModelError vocabLoadFailed(const std::string& detail);  // "Failed to load G2P g2p_vocab.json: " + detail
        static G2PModelError modelLoadFailed(const std::string& detail);  // "Failed to load G2P CoreML model: " + detail
        static G2PModelError encoderPredictionFailed();                   // "G2P encoder prediction failed."
        static G2PModelError decoderPredictionFailed();                   // "G2P decoder prediction failed."

        Kind kind;

    private:
        G2PModelError(Kind kind, const std::string& message);
    };

    static G2PModel& shared();
    G2PModel();
    // Reads its files from `folder` instead of the synthesis cache's "Models/kokoro" (a
    // synthesiser given its own models root keeps its G2P assets there).
    explicit G2PModel(std::filesystem::path folder);
    ~G2PModel();

    // The phoneme tokens of `word` (characters fed as written, unknown ones as the unknown id),
    // or nothing when decoding yields no known token. A load failure is thrown, except that with
    // "CI" in the environment it is logged as a warning and gives nothing.
    std::optional<std::vector<std::string>> phonemize(const std::string& word);

    // Loads the vocabulary and both models unless loaded; throws as loading fails.
    void ensureModelsAvailable();

private:
    struct Loaded;

    Loaded loadIfNeeded();

    const AppLogger logger_{"com.sonalith.tts", "G2PModel"};
    std::optional<std::filesystem::path> folder_;
    std::mutex mutex_;
    std::shared_ptr<const G2PVocabulary> vocabulary_;
    std::shared_ptr<const ml::Model> encoder_;
    std::shared_ptr<const ml::Model> decoder_;
};

}  // namespace sonalith
