#pragma once

#include "Sonalith/Repo.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace sonalith {

// The two CTC model bundles of context biasing.
enum class CtcModelVariant { ctc110m, ctc06b };

// "ctc110m", "ctc06b".
const std::string& rawValue(CtcModelVariant variant);
// "Parakeet CTC 110M (hybrid)", "Parakeet CTC 0.6B (pure)".
const std::string& displayName(CtcModelVariant variant);
// Repo::parakeetCtc110m, Repo::parakeetCtc06b.
Repo repo(CtcModelVariant variant);
// The variant whose raw value is exactly `text` (case included); none otherwise.
std::optional<CtcModelVariant> ctcModelVariantFromRawValue(std::string_view text);
// Both variants in declaration order.
const std::array<CtcModelVariant, 2>& allCtcModelVariants();

}  // namespace sonalith
