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

namespace {

// AVX-512 converts sixteen at once, and on some processors (AMD Zen 5) its rounding round trip
// runs several times faster than the eight-wide F16C one.
// The zero-masked forms of the AVX-512 conversions with every lane set: GCC 12 warns about the
// undefined source register of the unmasked ones.
constexpr __mmask16 allLanes = 0xFFFF;

bool hasAvx512() {
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx512f") != 0;
    }();
    return has;
}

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

__attribute__((target("avx512f"))) size_t widenSixteens(const uint16_t* source, float* destination, size_t count) {
    size_t i = 0;
    for (; i + 16 <= count; i += 16) {
        const __m256i halves = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(source + i));
        _mm512_storeu_ps(destination + i, _mm512_maskz_cvtph_ps(allLanes, halves));
    }
    return i;
}

size_t widenVectors(const uint16_t* source, float* destination, size_t count) {
    if (hasAvx512()) return widenSixteens(source, destination, count);
    return hasF16c() ? widenEights(source, destination, count) : 0;
}

}  // namespace

void float16ToFloat(const uint16_t* source, float* destination, size_t count) {
    for (size_t i = widenVectors(source, destination, count); i < count; ++i) {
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

__attribute__((target("avx512f"))) size_t roundSixteens(float* values, size_t count) {
    size_t i = 0;
    for (; i + 16 <= count; i += 16) {
        const __m512 value = _mm512_loadu_ps(values + i);
        const __m512 rounded =
            _mm512_maskz_cvtph_ps(allLanes, _mm512_maskz_cvtps_ph(allLanes, value, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
        const __mmask16 isNan = _mm512_cmp_ps_mask(value, value, _CMP_UNORD_Q);
        _mm512_storeu_ps(values + i, _mm512_mask_mov_ps(rounded, isNan, value));
    }
    return i;
}

// The same rounding on the bits, for the tail and for processors without F16C.
void roundEachToFloat16(float* values, size_t count) {
    constexpr uint32_t signMask = 0x80000000u;
    constexpr uint32_t infinityBits = 0x7f800000u;
    constexpr uint32_t smallestNormalHalf = 0x38800000u;  // 2^-14
    constexpr uint32_t overflowBits = 0x47800000u;        // 65536: rounds beyond fp16's 65504
    for (size_t i = 0; i < count; ++i) {
        const uint32_t bits = std::bit_cast<uint32_t>(values[i]);
        const uint32_t sign = bits & signMask;
        uint32_t magnitude = bits & ~signMask;
        if (magnitude >= infinityBits) continue;  // inf and NaN stay as they are
        if (magnitude < smallestNormalHalf) {
            // fp16 subnormals are multiples of 2^-24; adding 0.5 (whose fp32 ulp is 2^-24) makes
            // the FPU round to that grid with ties to even. Needs denormals kept (no FTZ/DAZ).
            const float rounded = (std::bit_cast<float>(magnitude) + 0.5f) - 0.5f;
            magnitude = std::bit_cast<uint32_t>(rounded);
        } else {
            // Keep 10 of the 23 mantissa bits, ties to even; a carry moves into the exponent.
            magnitude += 0x0fffu + ((magnitude >> 13) & 1u);
            magnitude &= ~0x1fffu;
            if (magnitude >= overflowBits) magnitude = infinityBits;
        }
        values[i] = std::bit_cast<float>(sign | magnitude);
    }
}

// x86 narrowing keeps a NaN's sign and top payload bits and sets its quiet bit, which is what
// `floatToFloat16` does, so the vector and plain conversions agree bit for bit.
__attribute__((target("avx512f"))) size_t narrowSixteens(const float* source, uint16_t* destination, size_t count) {
    size_t i = 0;
    for (; i + 16 <= count; i += 16) {
        const __m256i halves =
            _mm512_maskz_cvtps_ph(allLanes, _mm512_loadu_ps(source + i), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(destination + i), halves);
    }
    return i;
}

}  // namespace

void roundThroughFloat16(float* values, size_t count) {
    size_t done = 0;
    if (hasAvx512()) {
        done = roundSixteens(values, count);
    } else if (hasF16c()) {
        done = roundEights(values, count);
    }
    roundEachToFloat16(values + done, count - done);
}

void floatToFloat16(const float* source, uint16_t* destination, size_t count) {
    for (size_t i = hasAvx512() ? narrowSixteens(source, destination, count) : 0; i < count; ++i) {
        destination[i] = floatToFloat16(source[i]);
    }
}

}  // namespace sonalith::ml
