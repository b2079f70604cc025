#pragma once

// Loading models through a library call that fetches what is missing, as every tool does it:
// the registry is reached only with --online, the fetch goes through `fetchWithProgress`, and a
// set missing without --online is refused with where the tool looked and how to get one.

#include "Sonalith/Shared/Download/DownloadProgress.hpp"
#include "common/CommandLine.hpp"

#include <filesystem>
#include <functional>
#include <string>

namespace sonalith::tools {

// A set a tool loads: named in the refusal as "no <what> in <lookedIn>: write a tiny one with
// `<writeCommand>`, or fetch the real one with --online".
struct ModelSetPlace {
    std::string what;                 // "parakeet-eou-160ms set"
    std::filesystem::path lookedIn;   // the folder the library reads the set from
    std::string writeCommand;         // "streamrun --engine parakeet-eou-160ms --write-set m"
    // Whether the set is complete, where the library can say so without loading it; asked
    // first, so that a missing set is refused before the library logs its own view of it.
    std::function<bool()> isComplete;
};

// Runs `load`, a library call that loads `place`'s set and fetches what is missing of it.
// Without --online it runs with the library's offline switch on, so nothing reaches the registry:
// a set found missing (by `isComplete`, or by the library's refusal to fetch) is refused with
// `missingSetAdvice`, and every other error passes through. With --online it runs with the switch
// off, through `fetchWithProgress` (progress on the terminal, no empty folder left by a failed
// fetch): a set in place loads without a request, a missing one is fetched, and a damaged one is
// repaired as the library repairs it, by fetching only what is missing or damaged.
void loadFetchingOnlyWhenOnline(const CommandLine& line, const ModelSetPlace& place,
                                const std::function<void(const ProgressHandler&)>& load);

}  // namespace sonalith::tools
