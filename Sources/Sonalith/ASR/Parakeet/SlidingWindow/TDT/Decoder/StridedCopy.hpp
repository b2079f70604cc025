#pragma once

#include <cstdint>
#include <cstring>

namespace sonalith {

// Copies `count` floats from every `sourceStride`-th element to every `destinationStride`-th
// element (the semantics of BLAS scopy for positive strides); one block move when both are 1.
inline void stridedCopy(int64_t count, const float* source, int64_t sourceStride, float* destination,
                        int64_t destinationStride) {
    if (sourceStride == 1 && destinationStride == 1) {
        if (source != destination && count > 0) {
            std::memmove(destination, source, static_cast<size_t>(count) * sizeof(float));
        }
        return;
    }
    for (int64_t i = 0; i < count; ++i) {
        destination[i * destinationStride] = source[i * sourceStride];
    }
}

}  // namespace sonalith
