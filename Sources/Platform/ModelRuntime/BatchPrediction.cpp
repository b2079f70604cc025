#include "Platform/ModelRuntime/BatchPrediction.hpp"

#include "Platform/ModelRuntime/Model.hpp"

namespace sonalith::ml {

std::vector<DictionaryFeatureProvider> predictions(const Model& model, const ArrayBatchProvider& batch,
                                                   const PredictionOptions& options) {
    std::vector<DictionaryFeatureProvider> results;
    results.reserve(static_cast<size_t>(batch.count()));
    for (int64_t i = 0; i < batch.count(); ++i) results.push_back(model.prediction(batch.features(i), options));
    return results;
}

}  // namespace sonalith::ml
