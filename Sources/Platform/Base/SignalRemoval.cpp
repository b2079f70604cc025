#include "Platform/Base/SignalRemoval.hpp"

#include "Platform/Base/StepHook.hpp"
#include "Platform/Base/TreeRemoval.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>

namespace sonalith {

namespace {

constexpr std::array<int, 3> kEndingSignals{SIGINT, SIGTERM, SIGHUP};

// A slot's state: its phase in the low byte, and in a held slot the signal noted meanwhile above
// it. Only the owning thread moves a slot out of kHeld, only the handler moves it out of
// kRemovable into kRemoving, so the handler never removes what is being moved in.
enum Phase : int { kFree = 0, kHeld = 1, kRemovable = 2, kRemoving = 3 };
constexpr int kNotedShift = 8;

int phaseOf(int state) { return state & 0xff; }
int notedSignalOf(int state) { return state >> kNotedShift; }

struct Slot {
    std::atomic<int> state{kFree};
    int parent = -1;
    char name[NAME_MAX + 1] = {};
    std::array<std::array<char, NAME_MAX + 1>, SignalRemoval::kMaxOrderedParts> parts{};
    size_t partCount = 0;
    char retiredName[NAME_MAX + 1] = {};  // empty: it keeps its name to the end
};
static_assert(std::atomic<int>::is_always_lock_free, "the handler needs a lock-free state");

std::array<Slot, 16> slots;

// What the handler replaced, put back once the last guard ends.
std::mutex handlerChange;
int guardCount = 0;
std::array<struct sigaction, kEndingSignals.size()> previousActions;
std::array<bool, kEndingSignals.size()> isTaken{};

// Whether the slot's parts are all gone, removed in their order.
bool removePartsOf(const Slot& slot) {
    const int entry = ::openat(slot.parent, slot.name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (entry < 0) return true;
    bool isAllGone = true;
    for (size_t i = 0; i < slot.partCount && isAllGone; ++i) {
        isAllGone = removeTreeSignalSafe(entry, slot.parts[i].data(), passStep);
    }
    ::close(entry);
    return isAllGone;
}

// The slot's parts in their order, then its entry, under its retired name where it takes one.
void removeEntryOf(const Slot& slot) {
    const int savedErrno = errno;
    if (removePartsOf(slot)) {
        const char* name = slot.name;
        if (slot.retiredName[0] != '\0' &&
            ::renameat2(slot.parent, slot.name, slot.parent, slot.retiredName, RENAME_NOREPLACE) == 0) {
            name = slot.retiredName;
            passStep();
        }
        removeTreeSignalSafe(slot.parent, name, passStep);
    }
    errno = savedErrno;
}

// Removes the entry of every slot that lets signals through, and notes the signal in every held
// one. Returns whether one noted it: its thread then acts on it once its step ends.
bool removeOrNote(int signal) {
    bool isNoted = false;
    for (Slot& slot : slots) {
        int state = slot.state.load();
        for (;;) {
            if (phaseOf(state) == kRemovable) {
                if (!slot.state.compare_exchange_weak(state, kRemoving)) continue;
                removeEntryOf(slot);
            } else if (phaseOf(state) == kHeld) {
                if (!slot.state.compare_exchange_weak(state, kHeld | (signal << kNotedShift))) continue;
                isNoted = true;
            }
            break;
        }
    }
    return isNoted;
}

void endBy(int signal) {
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

extern "C" void onEndingSignal(int signal) {
    if (!removeOrNote(signal)) endBy(signal);
}

void takeEndingSignals() {
    const std::lock_guard lock(handlerChange);
    if (guardCount++ > 0) return;
    struct sigaction ours {};
    ours.sa_handler = onEndingSignal;
    ours.sa_flags = SA_RESTART;
    sigemptyset(&ours.sa_mask);
    for (const int signal : kEndingSignals) sigaddset(&ours.sa_mask, signal);
    for (size_t i = 0; i < kEndingSignals.size(); ++i) {
        isTaken[i] = ::sigaction(kEndingSignals[i], nullptr, &previousActions[i]) == 0 &&
                     (previousActions[i].sa_flags & SA_SIGINFO) == 0 && previousActions[i].sa_handler == SIG_DFL &&
                     ::sigaction(kEndingSignals[i], &ours, nullptr) == 0;
    }
}

void giveBackEndingSignals() {
    const std::lock_guard lock(handlerChange);
    if (--guardCount > 0) return;
    for (size_t i = 0; i < kEndingSignals.size(); ++i) {
        if (isTaken[i]) ::sigaction(kEndingSignals[i], &previousActions[i], nullptr);
        isTaken[i] = false;
    }
}

int claimSlot() {
    for (size_t i = 0; i < slots.size(); ++i) {
        int expected = kFree;
        if (slots[i].state.compare_exchange_strong(expected, kHeld)) return static_cast<int>(i);
    }
    return -1;
}

}  // namespace

SignalRemoval::SignalRemoval() : slot_(claimSlot()), isHeld_(true) {
    if (slot_ >= 0) takeEndingSignals();
}

SignalRemoval::~SignalRemoval() {
    if (slot_ < 0) return;
    hold();
    Slot& slot = slots[static_cast<size_t>(slot_)];
    if (slot.parent >= 0) ::close(slot.parent);
    slot.parent = -1;
    slot.partCount = 0;
    const int state = slot.state.exchange(kFree);
    giveBackEndingSignals();
    if (notedSignalOf(state) != 0) onEndingSignal(notedSignalOf(state));
}

void SignalRemoval::removeOnSignal(const std::filesystem::path& entry, std::span<const char* const> partsInOrder,
                                   const char* retiredSuffix) {
    if (partsInOrder.size() > kMaxOrderedParts) {
        throw std::invalid_argument("a guard keeps the order of at most " + std::to_string(kMaxOrderedParts) + " parts");
    }
    for (const char* part : partsInOrder) {
        if (std::strlen(part) > NAME_MAX) throw std::invalid_argument(std::string("not the name of a part: ") + part);
    }
    const std::string retiredName = retiredSuffix != nullptr ? entry.filename().string() + retiredSuffix : "";
    if (retiredName.size() > NAME_MAX) throw std::invalid_argument("not a name to retire to: " + retiredName);
    if (slot_ < 0) return;
    Slot& slot = slots[static_cast<size_t>(slot_)];
    for (size_t i = 0; i < partsInOrder.size(); ++i) {
        std::memcpy(slot.parts[i].data(), partsInOrder[i], std::strlen(partsInOrder[i]) + 1);
    }
    slot.partCount = partsInOrder.size();
    std::memcpy(slot.retiredName, retiredName.c_str(), retiredName.size() + 1);
    const std::filesystem::path parent = entry.has_parent_path() ? entry.parent_path() : ".";
    if (slot.parent < 0) slot.parent = ::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    const std::string name = entry.filename().string();
    if (name.size() < sizeof slot.name) std::memcpy(slot.name, name.c_str(), name.size() + 1);
    release();
}

void SignalRemoval::hold() {
    if (slot_ < 0 || isHeld_) return;
    Slot& slot = slots[static_cast<size_t>(slot_)];
    for (int state = kRemovable; !slot.state.compare_exchange_weak(state, kHeld); state = kRemovable) {
        // The handler is removing the entry, and ends the process once it has.
        if (phaseOf(state) == kRemoving) {
            for (;;) ::pause();
        }
    }
    isHeld_ = true;
}

void SignalRemoval::release() {
    if (slot_ < 0 || !isHeld_) return;
    Slot& slot = slots[static_cast<size_t>(slot_)];
    int state = slot.state.load();
    while (!slot.state.compare_exchange_weak(state, kRemovable)) {
    }
    isHeld_ = false;
    if (notedSignalOf(state) != 0) onEndingSignal(notedSignalOf(state));
}

SignalRemoval::Held::Held(SignalRemoval& guard) : guard_(guard) { guard_.hold(); }

SignalRemoval::Held::~Held() { guard_.release(); }

}  // namespace sonalith
