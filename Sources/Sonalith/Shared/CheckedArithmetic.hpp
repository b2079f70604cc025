#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>

namespace sonalith {

// Arithmetic on sizes and counts that come from outside the program: a model set's files
// ("metadata.json", config JSON, vocabularies, declared model shapes) or a caller's settings.
// A product or sum that wraps turns a huge size into a tiny or negative one, which then loops
// for ever or allocates the wrong amount, so every such product goes through here.
//
// The checked forms give nothing when a factor is negative or the exact result does not fit in
// int64_t; the caller then refuses the input with its own error. The saturating forms clamp to
// the int64_t range, for values where the far end is the sound answer (a limit that is never
// reached, a position at the end of the stream).

// The product of sizes (each at least 0); 1 for no factors.
std::optional<int64_t> checkedProduct(std::span<const int64_t> factors);
std::optional<int64_t> checkedProduct(std::initializer_list<int64_t> factors);

// The sum of sizes (each at least 0); 0 for no terms.
std::optional<int64_t> checkedSum(std::initializer_list<int64_t> terms);

int64_t saturatingAdd(int64_t a, int64_t b);
int64_t saturatingMultiply(int64_t a, int64_t b);

}  // namespace sonalith
