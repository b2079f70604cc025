#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

namespace sonalith::testsupport {

// Runs `call` in a child process and gives the text of what it threw, "returned" when it threw
// nothing: for a call that, should a guard of the code under test go missing, would wait for ever
// (opening a FIFO that has no writer) or read without end (/dev/zero), so that such a fault is a
// failing test and never a hung or swamped suite. The child is ended after `limitSeconds`, a
// bound far past what the call takes when it works (nothing is asserted about the time), and
// may grow its address space by `extraBytes` only (not under a sanitizer, whose shadow memory
// such a cap would starve). Then the text says so: "did not return within 30 s",
// "std::bad_alloc" for a call that ran out of memory.
std::string outcomeInChild(const std::function<void()>& call, unsigned limitSeconds = 30,
                           std::uintmax_t extraBytes = std::uintmax_t{2} << 30);

// A call run in a child process as `outcomeInChild` runs it, that the test waits for only when
// it chooses: meanwhile it may see the child stop at a point of its own (`stopHere`), or wait
// for a lock (flock) that another process holds, act on what the child is doing, and let it go
// on. A child still running when the object goes is killed.
class ChildCall {
public:
    explicit ChildCall(const std::function<void()>& call, unsigned limitSeconds = 30,
                       std::uintmax_t extraBytes = std::uintmax_t{2} << 30);
    ~ChildCall();
    ChildCall(const ChildCall&) = delete;
    ChildCall& operator=(const ChildCall&) = delete;

    // Waits until the child stops itself by `stopHere` (true) or ends (false).
    bool waitUntilStopped();
    // Lets a stopped child go on.
    void letGo();
    // Waits until the child ends (true) or waits for a lock that another process holds (false):
    // what it does next depends on that process.
    bool waitUntilEndedOrWaitingForALock();
    // Waits for the end and gives the outcome as `outcomeInChild` words it.
    std::string outcome();

private:
    void noteEnd(int status);

    pid_t child_ = -1;
    int report_ = -1;
    unsigned limitSeconds_;
    bool hasEnded_ = false;
    int status_ = 0;
};

// Stops the process that a ChildCall runs, there, until the test lets it go.
void stopHere();

// A step hook (see Platform/Base/StepHook) that runs `action` once, at the first step at which
// `isDue` holds; the steps that `action` passes itself find it done.
std::function<void()> onceAt(std::function<bool()> isDue, std::function<void()> action);

// The text of a child's end by a kill, as `outcomeKilledAtStep` gives it.
inline constexpr const char* kKilledOutcome = "ended by signal Killed";

// Runs `call` in a child process that kills itself (SIGKILL, as an outside kill would end it) at
// the `step`th step it passes (see Platform/Base/StepHook), counting from 1: kKilledOutcome when
// it got that far, else what `outcomeInChild` gives ("returned" for a call with fewer steps).
// `atEachStep`, when given, runs in the child at every step up to the kill, before it: what
// others do to the call's files while it runs.
std::string outcomeKilledAtStep(unsigned step, const std::function<void()>& call,
                                const std::function<void()>& atEachStep = {});

}  // namespace sonalith::testsupport
