#pragma once

#include "Platform/ModelRuntime/MultiArray.hpp"
#include "Sonalith/Shared/MultiArrayExtensions.hpp"

#include <cstdint>
#include <span>
#include <vector>

namespace sonalith {

// The array operations between a synthesiser's model stages, written once for every synthesiser
// that names its own instance: Float32 and Int32 values into new dense model arrays, and model
// arrays back out as Float32. Only the error differs: when the values do not fill the shape
// exactly, `countError(stage, shape, shapeCount, valueCount)` builds what is thrown, the stage
// being "makeFloat32" or "makeInt32". Stateless; any thread.
template <auto countError>
struct SynthesisArrays {
    // A dense array of `shape` holding `values` in order (an empty shape takes exactly one value).
    static ml::MultiArray makeFloat32(const std::vector<float>& values, const std::vector<int64_t>& shape) {
        return make(values, shape, "makeFloat32");
    }
    static ml::MultiArray makeInt32(const std::vector<int32_t>& values, const std::vector<int64_t>& shape) {
        return make(values, shape, "makeInt32");
    }

    // Every element in row-major order as Float32 (Float16 widened, Double narrowed, Int32
    // converted), honouring the array's strides.
    static std::vector<float> extractFloats(const ml::MultiArray& array) { return floatValues(array); }

    static std::vector<int64_t> shape(const ml::MultiArray& array) { return array.shape(); }

private:
    template <typename T>
    static ml::MultiArray make(const std::vector<T>& values, const std::vector<int64_t>& shape, const char* stage) {
        return exactDenseArray(std::span<const T>(values), shape, [&](int64_t shapeCount) {
            return countError(stage, shape, shapeCount, values.size());
        });
    }
};

}  // namespace sonalith
