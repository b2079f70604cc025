#pragma once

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
