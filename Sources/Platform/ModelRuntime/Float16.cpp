#include "Platform/ModelRuntime/Float16.hpp"

#include <cpuid.h>
#include <immintrin.h>

#include <bit>
#include <cstring>

namespace sonalith::ml {

float float16ToFloat(uint16_t bits) {
    const uint32_t sign = static_cast<uint32_t>(bits & 0x8000u) << 16;
    const uint32_t exponent = (bits >> 10) & 0x1Fu;
    uint32_t mantissa = bits & 0x3FFu;
    uint32_t result;
    if (exponent == 0x1F) {
        result = sign | 0x7F800000u | (mantissa << 13);
    } else if (exponent != 0) {
        result = sign | ((exponent + 112) << 23) | (mantissa << 13);
    } else if (mantissa == 0) {
        result = sign;
    } else {
        // Subnormal half: normalise into a float.
        int shift = 0;
        while ((mantissa & 0x400u) == 0) {
            mantissa <<= 1;
            ++shift;
        }
        mantissa &= 0x3FFu;
        result = sign | (static_cast<uint32_t>(113 - shift) << 23) | (mantissa << 13);
    }
    return std::bit_cast<float>(result);
}

uint16_t floatToFloat16(float value) {
    const uint32_t bits = std::bit_cast<uint32_t>(value);
    const uint16_t sign = static_cast<uint16_t>((bits >> 16) & 0x8000u);
    const uint32_t absBits = bits & 0x7FFFFFFFu;
    if (absBits >= 0x7F800000u) {  // inf or NaN
        const bool isNan = absBits > 0x7F800000u;
        return static_cast<uint16_t>(sign | 0x7C00u | (isNan ? 0x200u | ((absBits >> 13) & 0x3FFu) : 0u));
    }
    if (absBits >= 0x477FF000u) {  // rounds to beyond 65504
        return static_cast<uint16_t>(sign | 0x7C00u);
    }
    if (absBits < 0x38800000u) {  // below the smallest normal half: subnormal or zero
        if (absBits < 0x33000000u) {  // below half of the smallest subnormal: zero
            return sign;
        }
        const uint32_t exponent = absBits >> 23;
        const uint32_t mantissa = (absBits & 0x7FFFFFu) | 0x800000u;
        const uint32_t shift = 126 - exponent;  // 14..24
        uint32_t half = mantissa >> shift;
        const uint32_t remainder = mantissa & ((1u << shift) - 1);
        const uint32_t halfway = 1u << (shift - 1);
        if (remainder > halfway || (remainder == halfway && (half & 1u))) {
            ++half;
        }
        return static_cast<uint16_t>(sign | half);
    }
    uint32_t half = ((absBits >> 13) - (112u << 10));
    const uint32_t remainder = absBits & 0x1FFFu;
    if (remainder > 0x1000u || (remainder == 0x1000u && (half & 1u))) {
        ++half;  // may carry into the exponent, which is the right result
    }
    return static_cast<uint16_t>(sign | half);
}

namespace {

// The F16C instruction widens eight halves at once, exactly; the plain loop finishes the tail
// and serves processors without it.
__attribute__((target("avx,f16c"))) size_t widenEights(const uint16_t* source, float* destination, size_t count) {
    size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m128i halves = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + i));
        _mm256_storeu_ps(destination + i, _mm256_cvtph_ps(halves));
    }
    return i;
}

// Read from CPUID directly: not every compiler's __builtin_cpu_supports knows "f16c". F16C works
// on YMM registers, so the system must also save AVX state, which the "avx" check covers.
bool hasF16c() {
    static const bool has = [] {
        unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
        if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) {
            return false;
        }
        __builtin_cpu_init();
        return (ecx & bit_F16C) != 0 && __builtin_cpu_supports("avx");
    }();
    return has;
}

}  // namespace

void float16ToFloat(const uint16_t* source, float* destination, size_t count) {
    const size_t done = hasF16c() ? widenEights(source, destination, count) : 0;
    for (size_t i = done; i < count; ++i) {
        destination[i] = float16ToFloat(source[i]);
    }
}

namespace {

// The round trip through fp16 is exact on the way back, so it rounds exactly as narrowing does
// (ties to even, overflow to infinity, subnormals kept). Only NaN payloads would change.
__attribute__((target("avx,f16c"))) size_t roundEights(float* values, size_t count) {
    size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m256 value = _mm256_loadu_ps(values + i);
        const __m256 rounded = _mm256_cvtph_ps(_mm256_cvtps_ph(value, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
        const __m256 isNan = _mm256_cmp_ps(value, value, _CMP_UNORD_Q);
        _mm256_storeu_ps(values + i, _mm256_blendv_ps(rounded, value, isNan));
    }
    return i;
}

}  // namespace

size_t roundEightsThroughFloat16(float* values, size_t count) { return hasF16c() ? roundEights(values, count) : 0; }

void floatToFloat16(const float* source, uint16_t* destination, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        destination[i] = floatToFloat16(source[i]);
    }
}

}  // namespace sonalith::ml
