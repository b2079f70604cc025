#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace kest {

// A loaded recogniser as the service keeps it between requests.
class DictationRecognizer {
public:
    virtual ~DictationRecognizer() = default;

    // Transcribes 16 kHz mono samples with a fresh decoder state and no language hint.
    // Throws on any failure, including a decoder state that cannot be allocated.
    virtual std::string transcribe(const std::vector<float>& samples) = 0;
};

// What the service asks of the engine. The real implementation drives the version 3
// Parakeet model set with the int8 encoder; tests may drive the loop through another one.
class DictationEngine {
public:
    virtual ~DictationEngine() = default;

    // The version 3 set's folder in the models directory; creates nothing.
    virtual std::filesystem::path modelsFolder() = 0;
    // Whether every file of the version 3 set is in `folder`, whatever other version's name the
    // path holds.
    virtual bool modelsExist(const std::filesystem::path& folder) = 0;

    virtual void setOfflineMode(bool isOffline) = 0;
    virtual void setRegistryBaseUrl(const std::string& url) = 0;

    // Downloads the set unless every file is present, loads it and installs it in a new
    // recogniser. Throws on failure. Removes nothing itself: what the set's folder holds after a
    // failure is the model hub's doing, which never removes a set it cannot replace whole, and an
    // incomplete set stays for the next call to resume from.
    virtual std::unique_ptr<DictationRecognizer> downloadAndLoad() = 0;

    // Loads the set from the models directory (never from the network) into a new recogniser.
    virtual std::unique_ptr<DictationRecognizer> loadFromCache() = 0;
};

}  // namespace kest
