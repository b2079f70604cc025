#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "Platform/ModelRuntime/ModelConfiguration.hpp"
#include "Sonalith/Diarizer/LS-EEND/LSEENDInput.hpp"
#include "Sonalith/Diarizer/LS-EEND/LSEENDMetadata.hpp"
#include "Sonalith/ModelNames.hpp"
#include "Sonalith/Shared/Download/DownloadProgress.hpp"

namespace sonalith::ml {
class Model;
}

namespace sonalith {

// One compiled LS-EEND model with its metadata. A prediction runs one chunk of an `LSEENDInput`:
// the model writes "probs" and its new recurrent state straight into the input's tensors.
//
// Thread-safe: predictions on one model are serialised by its lock, so several streams may share
// it. Loading and prediction errors of the runtime are passed on; metadata problems throw
// `LSEENDError::initializationFailed`.
class LSEENDModel {
public:
    LSEENDModel(const std::filesystem::path& modelPath, ml::ComputeUnits computeUnits = ml::ComputeUnits::all);

    // The variant's model for one step size from `cacheDirectory` (else the models root),
    // fetching its sub-folder from the registry when it is not there.
    static std::shared_ptr<LSEENDModel> loadFromHuggingFace(ModelNames::LSEEND::Variant variant,
                                                            ModelNames::LSEEND::StepSize stepSize,
                                                            const std::optional<std::filesystem::path>& cacheDirectory,
                                                            ml::ComputeUnits computeUnits,
                                                            ProgressHandler progressHandler = {});

    const LSEENDMetadata& metadata() const { return metadata_; }

    // (chunkSize - warmupFrames) rows of maxSpeakers probabilities, frame-major; empty when no
    // row remains.
    std::vector<float> predict(const LSEENDInput& input) const;

private:
    std::shared_ptr<const ml::Model> model_;
    LSEENDMetadata metadata_;
    mutable std::mutex lock_;
};

}  // namespace sonalith
