#include "Platform/Base/StepHook.hpp"

#include <atomic>
#include <utility>

namespace sonalith {

namespace {

std::function<void()>& stepHook() {
    static std::function<void()> hook;
    return hook;
}

// A signal handler passes steps too (see SignalRemoval): without a hook, a step reads only this
// flag, which needs no initialisation at run time, and so no lock.
std::atomic<bool> isHookSet{false};

}  // namespace

void setStepHook(std::function<void()> hook) {
    isHookSet = false;
    stepHook() = std::move(hook);
    isHookSet = static_cast<bool>(stepHook());
}

void passStep() {
    if (isHookSet) stepHook()();
}

}  // namespace sonalith
