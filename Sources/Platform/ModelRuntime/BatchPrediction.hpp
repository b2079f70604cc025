#pragma once

#include "Platform/ModelRuntime/FeatureProvider.hpp"
#include "Platform/ModelRuntime/ModelConfiguration.hpp"

#include <cstdint>
#include <functional>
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
// nothing. The examples run through `forEachConcurrently`. The ModelError of
// the first failing example in batch order is thrown and no result is returned.
std::vector<DictionaryFeatureProvider> predictions(const Model& model, const ArrayBatchProvider& batch,
                                                   const PredictionOptions& options = {});

// Runs `task(i)` for every i in [0, count) on the threads of the pool that predictions share, each
// task whole on one thread: the predictions a task makes run their ops on that thread instead of
// splitting them again. Independent predictions side by side keep every core busy without the
// per-op hand-overs of one prediction split across the cores, and never oversubscribe the
// machine. Fewer tasks than the pool has threads would leave cores idle that way, so they run one
// after another on the caller, their ops split across the pool as usual. The first exception a
// task throws is passed on: side by side once every task has ended, one after another at once.
void forEachConcurrently(int64_t count, const std::function<void(int64_t)>& task);

// Threads of the pool predictions share (one per CPU, or SONALITH_MODEL_THREADS): how many tasks
// of forEachConcurrently run at once, and the fewest it runs side by side. Throws ModelError(executionFailed) when
// SONALITH_MODEL_THREADS is malformed.
int predictionThreads();

}  // namespace sonalith::ml
