#pragma once

#include "Sonalith/ASR/Parakeet/AsrManager.hpp"

namespace sonalith {

// What one step of a transcription reads from the manager, copied under its lock.
struct AsrManager::InstalledModels {
    std::shared_ptr<ml::Model> preprocessor;
    std::shared_ptr<ml::Model> encoder;
    std::shared_ptr<ml::Model> decoder;
    std::shared_ptr<ml::Model> joint;
    std::optional<AsrModelVersion> version;  // of the installed set, if any
    std::shared_ptr<const TokenVocabulary> vocabulary;
};

}  // namespace sonalith
