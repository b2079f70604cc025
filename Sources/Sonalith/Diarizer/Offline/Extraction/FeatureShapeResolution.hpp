#pragma once

#include <cstdint>
#include <vector>

namespace sonalith {

namespace ml {
struct FeatureDescription;
}

// How the embedding stage reads a model input's shape from its description, whatever mix of a
// declared shape, enumerated shapes and size ranges the model gives. Every entry produced is at
// least 1. A null description stands for a feature without a constraint.
namespace featureshapes {

// The declared shape's last dimension when above 0, else the one before it when above 0, else
// `fallback` (also without a description or declared shape).
int64_t resolveElementCount(const ml::FeatureDescription* feature, int64_t fallback);

// The rank of the first enumerated shape, else of the declared shape, else the number of size
// ranges (0 without a description).
int64_t dimensionHint(const ml::FeatureDescription* feature);

// The first enumerated shape, else the declared shape, sanitized; else one entry per size range
// (its lower bound when at least 1, else the fallback entry); else the fallback.
std::vector<int64_t> sanitizedShape(const ml::FeatureDescription* feature, const std::vector<int64_t>& fallback);

// Each dimension below 1 becomes the fallback entry at its position (the fallback's last entry
// past its end, 1 for an empty fallback), raised to at least 1; an empty shape gives the fallback.
std::vector<int64_t> sanitizedShape(const std::vector<int64_t>& shape, const std::vector<int64_t>& fallback);

}  // namespace featureshapes
}  // namespace sonalith
