// The exponential family over GCC vector lanes, compiled once per instruction set by
// VectorMath<Set>.cpp. Include it only there, inside an anonymous namespace: each inclusion
// must stay private to its file, or the linker could hand one set's code to another's callers.
//
// The exponential is Cephes' expf: x = n ln2 + r with |r| <= ln2 / 2, e^r by a degree-6
// polynomial, 2^n built in the exponent bits. It only ever sees arguments <= 0 (shifted scores,
// -|x|), -inf or NaN. Below -87.3 the true value is under 1.2e-38 and the result is 0.
// Plain multiplies and adds in a fixed order (no fused multiply-add, see the build file), so
// every width gives the same bits.

template <int Lanes>
struct LaneTypes {
    // typedef, not `using`: GCC drops the attribute from a dependent alias declaration.
    typedef float Floats __attribute__((vector_size(Lanes * sizeof(float))));
    typedef int32_t Ints __attribute__((vector_size(Lanes * sizeof(int32_t))));
};

template <int Lanes>
inline typename LaneTypes<Lanes>::Floats splat(float value) {
    typename LaneTypes<Lanes>::Floats result;
    for (int i = 0; i < Lanes; ++i) result[i] = value;
    return result;
}

template <int Lanes>
inline typename LaneTypes<Lanes>::Floats load(const float* source) {
    typename LaneTypes<Lanes>::Floats result;
    __builtin_memcpy(&result, source, sizeof result);
    return result;
}

template <int Lanes>
inline void store(float* destination, typename LaneTypes<Lanes>::Floats value) {
    __builtin_memcpy(destination, &value, sizeof value);
}

template <int Lanes>
inline typename LaneTypes<Lanes>::Floats expLanes(typename LaneTypes<Lanes>::Floats x) {
    using Floats = typename LaneTypes<Lanes>::Floats;
    using Ints = typename LaneTypes<Lanes>::Ints;
    const Floats lowest = splat<Lanes>(-87.33654f);
    const Ints isNan = x != x;
    const Ints isTiny = x < lowest;
    x = x > lowest ? x : lowest;  // NaN lanes become `lowest` here and are restored below

    Floats fx = x * splat<Lanes>(1.44269504088896341f) + splat<Lanes>(0.5f);
    const Floats truncated = __builtin_convertvector(__builtin_convertvector(fx, Ints), Floats);
    fx = truncated - (truncated > fx ? splat<Lanes>(1.0f) : splat<Lanes>(0.0f));  // floor

    x = x - fx * splat<Lanes>(0.693359375f);
    x = x - fx * splat<Lanes>(-2.12194440e-4f);
    const Floats z = x * x;
    Floats y = splat<Lanes>(1.9875691500e-4f);
    y = y * x + splat<Lanes>(1.3981999507e-3f);
    y = y * x + splat<Lanes>(8.3334519073e-3f);
    y = y * x + splat<Lanes>(4.1665795894e-2f);
    y = y * x + splat<Lanes>(1.6666665459e-1f);
    y = y * x + splat<Lanes>(5.0000001201e-1f);
    y = (y * z + x) + splat<Lanes>(1.0f);

    const Ints exponent = (__builtin_convertvector(fx, Ints) + 127) << 23;
    y = y * __builtin_bit_cast(Floats, exponent);
    y = isTiny ? splat<Lanes>(0.0f) : y;
    return isNan ? splat<Lanes>(__builtin_nanf("")) : y;
}

// sigmoid from e = e^-|x|: 1 / (1 + e) for x >= 0, e / (1 + e) below (and for NaN, which e
// carries through).
template <int Lanes>
inline typename LaneTypes<Lanes>::Floats sigmoidLanes(typename LaneTypes<Lanes>::Floats x) {
    using Floats = typename LaneTypes<Lanes>::Floats;
    using Ints = typename LaneTypes<Lanes>::Ints;
    const Ints signBit = __builtin_bit_cast(Ints, splat<Lanes>(-0.0f));
    const Floats e = expLanes<Lanes>(__builtin_bit_cast(Floats, __builtin_bit_cast(Ints, x) | signBit));  // e^-|x|
    const Floats numerator = x >= splat<Lanes>(0.0f) ? splat<Lanes>(1.0f) : e;
    return numerator / (splat<Lanes>(1.0f) + e);
}

// The loops: whole vectors, then the rest through the same lanes from a padded copy, so a row
// of any length gets the same bits as it would inside a longer one.
template <int Lanes, typename Map>
inline void mapLanes(const float* in, float* out, int64_t count, Map map) {
    int64_t i = 0;
    for (; i + Lanes <= count; i += Lanes) store<Lanes>(out + i, map(load<Lanes>(in + i)));
    if (i == count) return;
    float padded[Lanes] = {};
    for (int64_t j = i; j < count; ++j) padded[j - i] = in[j];
    const auto mapped = map(load<Lanes>(padded));
    for (int64_t j = i; j < count; ++j) out[j] = mapped[j - i];
}

template <int Lanes>
inline float shiftedExpLanes(float* values, int64_t count, float shift) {
    using Floats = typename LaneTypes<Lanes>::Floats;
    Floats sum = splat<Lanes>(0.0f);
    const Floats shiftLanes = splat<Lanes>(shift);
    int64_t i = 0;
    for (; i + Lanes <= count; i += Lanes) {
        const Floats y = expLanes<Lanes>(load<Lanes>(values + i) - shiftLanes);
        store<Lanes>(values + i, y);
        sum += y;
    }
    float total = 0.0f;
    for (int j = 0; j < Lanes; ++j) total += sum[j];
    if (i < count) {
        float padded[Lanes];
        for (int j = 0; j < Lanes; ++j) padded[j] = -INFINITY;  // e^-inf = 0 adds nothing
        for (int64_t j = i; j < count; ++j) padded[j - i] = values[j];
        const Floats y = expLanes<Lanes>(load<Lanes>(padded) - shiftLanes);
        for (int64_t j = i; j < count; ++j) {
            values[j] = y[j - i];
            total += y[j - i];
        }
    }
    return total;
}

template <int Lanes>
inline void sigmoidLanesRow(const float* in, float* out, int64_t count) {
    mapLanes<Lanes>(in, out, count, [](auto x) { return sigmoidLanes<Lanes>(x); });
}

template <int Lanes>
inline void siluLanesRow(const float* in, float* out, int64_t count) {
    mapLanes<Lanes>(in, out, count, [](auto x) { return x * sigmoidLanes<Lanes>(x); });
}
