#pragma once

#include "Platform/ModelRuntime/ModelConfiguration.hpp"
#include "Sonalith/Shared/AppLogger.hpp"
#include "Sonalith/TTS/StyleTTS2/Pipeline/Preprocess/StyleTTS2MelExtractor.hpp"
#include "Sonalith/TTS/StyleTTS2/StyleTTS2Constants.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace sonalith {

class G2PModel;
class StyleTTS2ModelStore;
class StyleTTS2Phonemizer;
class StyleTTS2Synthesizer;

// The StyleTTS2 synthesiser: English text, a ready IPA string or token ids in, 24 kHz mono
// samples out, spoken in the style of a reference recording (a file any format the audio
// converter reads, or its log-mel computed before). `initialize` fetches and loads the models,
// the G2P assets and the lexicon; text is phonemized, cut into chunks of at most 255 phoneme
// characters and the chunks' audio joined end to end.
//
// `directory` is the models root (absent: "Models" in the synthesis cache); with one, the G2P
// model and the lexicon are read from its "kokoro" folder, where they were fetched. Thread-safe; no lock is held
// while loading or synthesizing, so a `cleanup` during a call makes it fail with notInitialized.
class StyleTTS2Manager {
public:
    explicit StyleTTS2Manager(std::optional<std::filesystem::path> directory = std::nullopt,
                              ml::ComputeUnits computeUnits = ml::ComputeUnits::all);
    ~StyleTTS2Manager();

    static std::unique_ptr<StyleTTS2Manager> downloadAndCreate(
        std::optional<std::filesystem::path> cacheDirectory = std::nullopt,
        ml::ComputeUnits computeUnits = ml::ComputeUnits::all);

    bool isAvailable() const;
    // Does nothing when ready. A lexicon that does not load only warns; other failures pass on.
    void initialize();

    // Each throws notInitialized before `initialize`, unsupportedReferenceAudio for a reference
    // that cannot be read, holds no audio ("<path> holds no audio"), holds a sample too large for
    // its mel spectrogram ("<path> is too loud to analyse: sample 12 is 1e+30", the loudest sample
    // in any channel, numbered by its frame in the file) or yields no mel frame, and the
    // phonemizer's and pipeline's errors.
    // Text or IPA of nothing but white space is emptyText, before anything else is checked.
    std::vector<float> synthesize(const std::string& text, const std::filesystem::path& referenceAudio,
                                  float alpha = StyleTTS2Constants::defaultAlpha,
                                  float beta = StyleTTS2Constants::defaultBeta, uint64_t noiseSeed = 0);
    std::vector<float> synthesizeIpa(const std::string& ipa, const std::filesystem::path& referenceAudio,
                                     float alpha = StyleTTS2Constants::defaultAlpha,
                                     float beta = StyleTTS2Constants::defaultBeta, uint64_t noiseSeed = 0);
    std::vector<float> synthesize(const std::vector<int32_t>& tokenIds, const std::filesystem::path& referenceAudio,
                                  float alpha = StyleTTS2Constants::defaultAlpha,
                                  float beta = StyleTTS2Constants::defaultBeta, uint64_t noiseSeed = 0);
    std::vector<float> synthesize(const std::vector<int32_t>& tokenIds, const std::vector<float>& referenceMel,
                                  int64_t referenceMelFrames, float alpha = StyleTTS2Constants::defaultAlpha,
                                  float beta = StyleTTS2Constants::defaultBeta, uint64_t noiseSeed = 0);
    StyleTTS2MelExtractor::Mel referenceMel(const std::filesystem::path& referenceAudio) const;
    void cleanup();

private:
    struct Components;
    std::shared_ptr<const Components> components() const;
    StyleTTS2MelExtractor::Mel usableReferenceMel(const Components& parts, const std::filesystem::path& file) const;

    const AppLogger logger_{"StyleTTS2Manager"};
    const std::optional<std::filesystem::path> directory_;
    const ml::ComputeUnits computeUnits_;
    std::unique_ptr<G2PModel> ownG2P_;

    mutable std::mutex mutex_;
    std::shared_ptr<const Components> components_;
};

}  // namespace sonalith
