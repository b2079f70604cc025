#pragma once

#include <string>
#include <vector>

#include "Support/LogRecorder.hpp"

namespace sonalith::testing {

// The lines the speaker manager logs while `action` runs.
template <typename Action>
std::vector<std::string> speakerManagerLogLines(Action action) {
    return logLinesDuring("SpeakerManager", action);
}

}  // namespace sonalith::testing
