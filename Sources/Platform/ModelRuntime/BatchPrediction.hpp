#pragma once

#include "Platform/ModelRuntime/FeatureProvider.hpp"
#include "Platform/ModelRuntime/ModelConfiguration.hpp"

#include <vector>

namespace sonalith::ml {

class Model;

// A batch of inputs for one model: one feature provider per example, predicted in order. The
// providers are borrowed and must outlive the batch.
class ArrayBatchProvider {
public:
    ArrayBatchProvider() = default;
    explicit ArrayBatchProvider(std::vector<const FeatureProvider*> providers) : providers_(std::move(providers)) {}

    int64_t count() const { return static_cast<int64_t>(providers_.size()); }
    const FeatureProvider& features(int64_t index) const { return *providers_.at(static_cast<size_t>(index)); }

private:
    std::vector<const FeatureProvider*> providers_;
};

// One prediction per example of `batch`, results in the batch's order; an empty batch predicts
// nothing. The examples run one after another (each prediction already spreads its products over
// the cores). The first failing example's ModelError is thrown and no result is returned.
std::vector<DictionaryFeatureProvider> predictions(const Model& model, const ArrayBatchProvider& batch,
                                                   const PredictionOptions& options = {});

}  // namespace sonalith::ml
