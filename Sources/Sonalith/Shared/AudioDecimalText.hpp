#pragma once

#include <string>

namespace sonalith {

// A double as the audio components' log lines show it: the shortest text that reads back as
// the same value, with ".0" kept on whole numbers ("16000.0", "0.3333333333333333").
std::string audioDecimalText(double value);

}  // namespace sonalith
