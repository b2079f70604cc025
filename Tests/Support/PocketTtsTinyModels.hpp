#pragma once

#include <filesystem>

namespace sonalith::testsupport::pockettiny {

// The bundles of the tiny Pocket TTS pack (see PocketTtsModelSet.hpp for what they compute).
void writeCondPrefill(const std::filesystem::path& bundle);     // combined caches, generated names
void writeCondPrefillAne(const std::filesystem::path& bundle);  // split caches, fixed names
void writeFlowStep(const std::filesystem::path& bundle, bool int8Weights);
void writeFlowStepAne(const std::filesystem::path& bundle);
void writeFlowDecoder(const std::filesystem::path& bundle);
void writeMimiDecoder(const std::filesystem::path& bundle);
void writeStateModel(const std::filesystem::path& bundle);      // functions "prefill" and "generate"
void writeMimiEncoder(const std::filesystem::path& bundle);

}  // namespace sonalith::testsupport::pockettiny
