#pragma once

#include "Sonalith/ASR/Parakeet/ASRResult.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace sonalith::tools {

// A recogniser's tokens with their times, as the recogniser tools print them, one per line:
//   <start seconds>-<end seconds> <token id> <token>
// A token beginning with "▁" starts a word. Empty lines are skipped.
struct TranscriptTimings {
    std::vector<TokenTiming> tokens;
    std::string text;  // the words the tokens spell, joined by single spaces

    // Throws std::runtime_error naming the file and line that does not have that form.
    static TranscriptTimings load(const std::filesystem::path& file);
};

// The lines `TranscriptTimings::load` reads back.
std::string timingsText(const std::vector<TokenTiming>& tokens);

}  // namespace sonalith::tools
