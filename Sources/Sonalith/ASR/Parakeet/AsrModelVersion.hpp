#pragma once

#include "Sonalith/ModelNames.hpp"
#include "Sonalith/Repo.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace sonalith {

// The four kinds of Parakeet model set. A version fixes its repository, file names, required
// models, decoding constants and whether its encoder is fused into the preprocessor.
enum class AsrModelVersion { v2, v3, tdtCtc110m, tdtJa };

// The case name: "v2", "v3", "tdtCtc110m", "tdtJa".
std::string_view toString(AsrModelVersion version);

// Decoding constants of a version.
int blankId(AsrModelVersion version);             // 1024, 8192, 1024, 3072
int decoderLayers(AsrModelVersion version);       // 2, 2, 1, 2
int encoderHiddenSize(AsrModelVersion version);   // 1024, 1024, 512, 1024
bool hasFusedEncoder(AsrModelVersion version);    // true only for tdtCtc110m

// Where a version's files come from and what they are called. The encoder precision matters
// only for v3; every other version ignores it.
namespace AsrModelFiles {
Repo repository(AsrModelVersion version);
std::string preprocessorFile(AsrModelVersion version);
// None for tdtCtc110m, whose encoder is fused into the preprocessor.
std::optional<std::string> encoderFile(AsrModelVersion version, ParakeetEncoderPrecision precision);
std::string decoderFile(AsrModelVersion version);
std::string jointFile(AsrModelVersion version);
std::string vocabularyFile(AsrModelVersion version);
ModelNames::NameSet requiredModels(AsrModelVersion version, ParakeetEncoderPrecision precision);
// The model hub's variant: the precision's raw value for v3, none otherwise.
std::optional<std::string> hubVariant(AsrModelVersion version, ParakeetEncoderPrecision precision);
// The folder-name marker by which a path reveals its version.
std::string folderMarker(AsrModelVersion version);
}  // namespace AsrModelFiles

}  // namespace sonalith
