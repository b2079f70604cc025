#pragma once

#include <filesystem>
#include <map>
#include <string>

namespace sonalith::testsupport {

// Writes a model package (`<name>.mlpackage`: Manifest.json, the model protobuf with its ML
// program, feature descriptions and user metadata, and the weight file) holding the same model
// as a compiled bundle that `ModelBundleBuilder` wrote, so loaders that compile packages can be
// tested on the tiny sets. Covers what the builder writes: tensor values of fp32, int32, bool
// and string, weight-file references, tuple arguments, multi-array features.
// `userMetadata` becomes the model's user-defined metadata.
std::filesystem::path writePackageFromBundle(const std::filesystem::path& bundlePath,
                                             const std::filesystem::path& directory, const std::string& name,
                                             const std::map<std::string, std::string>& userMetadata = {});

}  // namespace sonalith::testsupport
