/*
 * Guards size arithmetic against wrap-around. The checked forms walk their operands with the
 * compiler's overflow builtins and give up at the first negative operand or overflowing step. The
 * saturating forms return whichever int64_t end the exact result lies beyond.
 */
#include "Sonalith/Shared/CheckedArithmetic.hpp"

#include <limits>

namespace sonalith {
namespace {

constexpr int64_t kLargest = std::numeric_limits<int64_t>::max();
constexpr int64_t kSmallest = std::numeric_limits<int64_t>::min();

}  // namespace

std::optional<int64_t> checkedProduct(std::span<const int64_t> factors) {
    int64_t product = 1;
    for (const int64_t factor : factors) {
        // The sign test runs before the multiplication, so a negative factor is refused even when
        // the product so far is 0: {0, -1} gives none, not 0.
        if (factor < 0 || __builtin_mul_overflow(product, factor, &product)) return std::nullopt;
    }
    return product;
}

std::optional<int64_t> checkedProduct(std::initializer_list<int64_t> factors) {
    return checkedProduct(std::span<const int64_t>(factors.begin(), factors.size()));
}

std::optional<int64_t> checkedSum(std::initializer_list<int64_t> terms) {
    int64_t sum = 0;
    for (const int64_t term : terms) {
        if (term < 0 || __builtin_add_overflow(sum, term, &sum)) return std::nullopt;
    }
    return sum;
}

int64_t saturatingAdd(int64_t a, int64_t b) {
    int64_t sum = 0;
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    return b > 0 ? kLargest : kSmallest;
}

int64_t saturatingMultiply(int64_t a, int64_t b) {
    int64_t product = 0;
    if (!__builtin_mul_overflow(a, b, &product)) return product;
    return (a < 0) == (b < 0) ? kLargest : kSmallest;
}

}  // namespace sonalith
