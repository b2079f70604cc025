#pragma once

#include <memory>

namespace sonalith {

namespace ml {
class Model;
}

// The two functions of the stateful multifunction model, loaded from one bundle so that they
// share one state layout: "prefill" writes conditioning tokens into the state, "generate" runs
// one flow step and the flow decoder.
struct PocketTtsStateModels {
    std::shared_ptr<const ml::Model> prefill;
    std::shared_ptr<const ml::Model> generate;
};

}  // namespace sonalith
