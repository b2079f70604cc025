#pragma once

#include "KestSpeech/DictationEngine.hpp"

namespace kest {

// The service's engine: the version 3 Parakeet model set with the int8 encoder, in the models
// directory, through the engine's model hub, registry address and recogniser.
class SonalithDictationEngine : public DictationEngine {
public:
    std::filesystem::path modelsFolder() override;
    bool modelsExist(const std::filesystem::path& folder) override;
    void setOfflineMode(bool isOffline) override;
    void setRegistryBaseUrl(const std::string& url) override;
    std::unique_ptr<DictationRecognizer> downloadAndLoad() override;
    std::unique_ptr<DictationRecognizer> loadFromCache() override;
};

}  // namespace kest
