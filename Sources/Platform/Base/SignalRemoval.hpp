#pragma once

#include <cstddef>
#include <filesystem>
#include <span>

namespace sonalith {

// Removes a temporary entry of ours (the hidden holder of an addition to a folder, which may
// hold a whole model set) when the process gets SIGINT, SIGTERM or SIGHUP, the signals a run is
// stopped with (Ctrl-C, a closed terminal, a service manager's stop), and then lets the signal
// end the process as it would have anyway.
//
// Only a signal whose action is still the default one, to end the process, is taken: one the
// process ignores stays ignored, one it handles itself stays its own. The handler is set when
// the first guard of the process begins and the previous action put back when the last one
// ends. It removes with `removeTreeSignalSafe`, part by part in the order the guard was given,
// and renames with renameat2, and does nothing else.
//
// A guard begins holding the signals, and `Held` holds them again for a step that must not be
// cut (moving entries in, or undoing that): a signal meanwhile is only noted, and acted on when
// the hold ends, so that the step ends first. Up to 16 guards may live at once in a process, in
// any threads; one more does nothing, and its entry is left as a kill leaves it. One guard is
// used by the thread that made it.
class SignalRemoval {
public:
    SignalRemoval();
    // Ends the guard; a signal held until then ends the process.
    ~SignalRemoval();
    SignalRemoval(const SignalRemoval&) = delete;
    SignalRemoval& operator=(const SignalRemoval&) = delete;

    // The most parts of an entry whose order of removal a guard keeps.
    static constexpr std::size_t kMaxOrderedParts = 4;

    // Lets signals through, each removing `entry` (its folder must exist, and stay where it is)
    // and ending the process; a signal held until now does so at once. The entries of `entry`
    // named in `partsInOrder` go first, one after another in that order (one that cannot be
    // removed ends the removal there); then, given a `retiredSuffix`, `entry` takes its name
    // with that ending (never over anything), and goes with whatever else it holds. So a record
    // saying the entry is whole can go before anything else does, and a mark saying whose it
    // is can stay to the end under a name that says the entry is on its way out, however far a
    // kill lets the removal go. At most kMaxOrderedParts parts, and names of at most NAME_MAX
    // bytes with the suffix, else std::invalid_argument. The removal passes a step (see
    // StepHook) after each change it makes.
    void removeOnSignal(const std::filesystem::path& entry, std::span<const char* const> partsInOrder = {},
                        const char* retiredSuffix = nullptr);

    // Holds the signals for as long as it lives, after `removeOnSignal`.
    class Held {
    public:
        explicit Held(SignalRemoval& guard);
        ~Held();
        Held(const Held&) = delete;
        Held& operator=(const Held&) = delete;

    private:
        SignalRemoval& guard_;
    };

private:
    void hold();
    void release();

    int slot_;     // the guard's place among those of the process, -1 for none
    bool isHeld_;  // as this thread last set it
};

}  // namespace sonalith
