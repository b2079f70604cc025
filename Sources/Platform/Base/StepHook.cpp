#include "Platform/Base/StepHook.hpp"

#include <utility>

namespace sonalith {

namespace {

std::function<void()>& stepHook() {
    static std::function<void()> hook;
    return hook;
}

}  // namespace

void setStepHook(std::function<void()> hook) { stepHook() = std::move(hook); }

void passStep() {
    if (stepHook()) stepHook()();
}

}  // namespace sonalith
