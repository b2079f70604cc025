/*
 * Runs a batch of predictions, one per example, and gathers the results in batch order.
 * `predictions` hands each index to `forEachConcurrently`, which either runs the tasks one after
 * another on the caller or hands them to the intra-op pool's `parallelFor`.
 */
#include "Platform/ModelRuntime/BatchPrediction.hpp"

#include "Platform/ModelRuntime/Kernels/IntraOpPool.hpp"
#include "Platform/ModelRuntime/Model.hpp"

#include <exception>
#include <optional>

namespace sonalith::ml {

std::vector<DictionaryFeatureProvider> predictions(const Model& model, const ArrayBatchProvider& batch,
                                                   const PredictionOptions& options) {
    const auto count = static_cast<size_t>(batch.count());
    std::vector<std::optional<DictionaryFeatureProvider>> made(count);
    // Each slot is written only by the task of its own index, so the tasks share no slot and need
    // no lock. A failing example leaves its result slot empty and records its exception here.
    std::vector<std::exception_ptr> failures(count);
    forEachConcurrently(batch.count(), [&](int64_t i) {
        try {
            made[static_cast<size_t>(i)] = model.prediction(batch.features(i), options);
        } catch (...) {
            failures[static_cast<size_t>(i)] = std::current_exception();
        }
    });
    std::vector<DictionaryFeatureProvider> results;
    results.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        // This is checked before the dereference on the next line, because a failed example has no
        // value to move. The lowest failing index is rethrown, even when a later one failed first
        // in time.
        if (failures[i]) std::rethrow_exception(failures[i]);
        results.push_back(std::move(*made[i]));
    }
    return results;
}

void forEachConcurrently(int64_t count, const std::function<void(int64_t)>& task) {
    // Below the pool's thread count, the tasks run in turn on the caller. A count of zero runs
    // nothing.
    if (count < kernels::intraOpThreads()) {
        for (int64_t i = 0; i < count; ++i) task(i);
        return;
    }
    kernels::parallelFor(count, task);
}

int predictionThreads() { return kernels::intraOpThreads(); }

}  // namespace sonalith::ml
