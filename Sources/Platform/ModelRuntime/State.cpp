/*
 * Keeps one stream's state buffers in a map keyed by name, tied to the bundle string it was built
 * with. `buffer` looks up a name or throws invalidInput, and `withMultiArray` runs a caller's body
 * on that buffer while holding the State's mutex.
 */
#include "Platform/ModelRuntime/State.hpp"

#include "Platform/ModelRuntime/ModelError.hpp"

namespace sonalith::ml {

State::State(std::string bundle, std::map<std::string, MultiArray> buffers)
    : bundle_(std::move(bundle)), buffers_(std::move(buffers)) {}

std::vector<std::string> State::names() const {
    std::vector<std::string> names;
    for (const auto& entry : buffers_) {
        names.push_back(entry.first);
    }
    return names;
}

MultiArray& State::buffer(const std::string& name) {
    const auto found = buffers_.find(name);
    if (found == buffers_.end()) {
        throw ModelError(ModelError::Kind::invalidInput, "state has no buffer named \"" + name + "\"");
    }
    return found->second;
}

// The guard holds the mutex until `body` returns or throws, so it also covers the lookup's throw.
void State::withMultiArray(const std::string& name, const std::function<void(MultiArray&)>& body) {
    const auto guard = lock();
    body(buffer(name));
}

}  // namespace sonalith::ml
