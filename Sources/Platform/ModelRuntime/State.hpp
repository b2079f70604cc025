#pragma once

#include "Platform/ModelRuntime/MultiArray.hpp"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace sonalith::ml {

// The buffers of a stateful model for one stream (a KV cache, a streaming cache): one array
// per declared state, in its declared element type and shape, zero-filled when made by
// `Model::makeState()`. Predictions that pass the same State run one at a time (the State
// serialises them); different States are independent. A State belongs to the bundle whose
// function made it: any function of that same bundle whose declared states it holds (same
// names, element types and shapes) may use it, as the functions of a multifunction model share
// their state; every other model refuses it.
class State {
public:
    // `bundle` identifies the compiled bundle (its canonical path).
    State(std::string bundle, std::map<std::string, MultiArray> buffers);
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    std::vector<std::string> names() const;

    // Runs `body` with the named buffer, under the State's lock, so it never overlaps a
    // prediction using this State. Throws ModelError(invalidInput) for an unknown name.
    void withMultiArray(const std::string& name, const std::function<void(MultiArray&)>& body);

    // For the runtime: the bundle and the buffers, used under `lock()`.
    const std::string& bundle() const { return bundle_; }
    std::unique_lock<std::mutex> lock() { return std::unique_lock<std::mutex>(mutex_); }
    MultiArray& buffer(const std::string& name);

private:
    std::string bundle_;
    std::map<std::string, MultiArray> buffers_;
    std::mutex mutex_;
};

}  // namespace sonalith::ml
