#pragma once

#include <functional>

namespace sonalith {

// The points between the steps of an operation that must leave things whole however its process
// ends (an addition to a folder, and the removal a signal handler makes of its holder): such an
// operation calls `passStep()` after each change it makes on disk. A test sets a hook that ends
// the process at the Nth call, for every N, and checks what the next run makes of what is left.
// Without a hook a step costs nothing and is safe in a signal handler (it allocates nothing and
// takes no lock); a hook runs wherever the step is passed, a handler too.
// One hook per process, set before the operation starts: not thread-safe.
void setStepHook(std::function<void()> hook);
void passStep();

}  // namespace sonalith
