#pragma once

// Loading models that the library fetches when they are missing, as every tool does it: the
// registry is reached only with --online, a download's progress is drawn on the terminal, and a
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
    // offline, so that a missing set is refused before the library logs its own view of it.
    std::function<bool()> isComplete;
};

// Runs `load`, a library call that fetches what is missing of `place`'s set and loads it.
// Without --online the library's offline switch is set first, so nothing reaches the registry,
// and the library's refusal to fetch becomes `missingSetAdvice`; a set that is there loads as
// before. With --online the progress `load` reports is drawn as "fetching <what>" on standard
// error when it is a terminal. Every other error passes through.
void loadFetchingOnlyWhenOnline(const CommandLine& line, const ModelSetPlace& place,
                                const std::function<void(const ProgressHandler&)>& load);

}  // namespace sonalith::tools
