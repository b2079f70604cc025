#pragma once

#include <string_view>

namespace sonalith::TtsConstants {

// The voice the engine recommends to applications: Kokoro's English default.
inline constexpr std::string_view recommendedVoice = "af_heart";

}  // namespace sonalith::TtsConstants
