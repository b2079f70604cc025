#include "KestSpeech/SonalithDictationEngine.hpp"

#include "Sonalith/ASR/Parakeet/AsrManager.hpp"
#include "Sonalith/ASR/Parakeet/AsrModels.hpp"
#include "Sonalith/ModelRegistry.hpp"
#include "Sonalith/Shared/Download/ModelHub.hpp"
#include "Sonalith/Shared/MLModelConfigurationUtils.hpp"

namespace kest {
namespace {

using sonalith::AsrManager;
using sonalith::AsrModels;
using sonalith::AsrModelVersion;
using sonalith::ParakeetEncoderPrecision;

class ParakeetRecognizer : public DictationRecognizer {
public:
    explicit ParakeetRecognizer(const AsrModels& models) : manager_(sonalith::ASRConfig::defaultConfig()) {
        manager_.loadModels(models);
    }

    std::string transcribe(const std::vector<float>& samples) override {
        // The throwing constructor, not `make`: a state that cannot be allocated must become
        // an error reply, not the end of the service.
        sonalith::TdtDecoderState state(manager_.decoderLayerCount());
        return manager_.transcribe(samples, state, std::nullopt).text;
    }

private:
    AsrManager manager_;
};

}  // namespace

std::filesystem::path SonalithDictationEngine::modelsFolder() {
    return sonalith::MLModelConfigurationUtils::defaultModelsDirectory(sonalith::Repo::parakeetV3);
}

// The version is the service's own, never a guess from the folder's path, which may hold
// another version's name anywhere (a data folder the user named).
bool SonalithDictationEngine::modelsExist(const std::filesystem::path& folder) {
    return AsrModels::modelsExist(folder, AsrModelVersion::v3, ParakeetEncoderPrecision::int8);
}

void SonalithDictationEngine::setOfflineMode(bool isOffline) { sonalith::ModelHub::setOfflineMode(isOffline); }

void SonalithDictationEngine::setRegistryBaseUrl(const std::string& url) { sonalith::ModelRegistry::setBaseURL(url); }

std::unique_ptr<DictationRecognizer> SonalithDictationEngine::downloadAndLoad() {
    const auto folder = AsrModels::download(std::nullopt, false, AsrModelVersion::v3, ParakeetEncoderPrecision::int8);
    const auto models = AsrModels::load(folder, std::nullopt, AsrModelVersion::v3, ParakeetEncoderPrecision::int8);
    return std::make_unique<ParakeetRecognizer>(models);
}

std::unique_ptr<DictationRecognizer> SonalithDictationEngine::loadFromCache() {
    return std::make_unique<ParakeetRecognizer>(AsrModels::loadFromCache(std::nullopt, AsrModelVersion::v3));
}

}  // namespace kest
