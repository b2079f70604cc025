#pragma once

#include "Platform/ModelRuntime/MultiArray.hpp"
#include "Platform/Base/SonalithError.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace sonalith {

// Model arrays in the accelerator-friendly layout: 64-byte aligned storage whose innermost row
// is padded to a multiple of 16 elements, views that share storage instead of copying, a
// stride-aware copy and Float32 to Float16 conversion. Stateless; safe on any thread.
namespace ANEMemoryUtils {

inline constexpr int aneAlignment = 64;  // bytes
inline constexpr int aneTileSize = 16;   // elements

// The error of these helpers. The three cases carry no values.
class ANEMemoryError : public SonalithError {
public:
    enum class Kind { allocationFailed, invalidShape, unsupportedDataType };

    static ANEMemoryError allocationFailed();     // "Aligned array allocation failed."
    static ANEMemoryError invalidShape();         // "Aligned array shape is invalid."
    static ANEMemoryError unsupportedDataType();  // "Aligned array data type is not supported."

    Kind kind;

private:
    ANEMemoryError(Kind kind, const char* message);
};

// Strides in elements, outermost first: the innermost dimension is dense, the second-innermost
// stride is the innermost extent raised to a multiple of 16, and every outer stride is the
// product of the one inside it and that dimension. A one-dimensional shape is not padded.
std::vector<int64_t> calculateOptimalStrides(const std::vector<int64_t>& shape);

// Bytes per element: 2 for Float16, 8 for Double, 4 otherwise.
size_t getElementSize(ml::MultiArrayDataType dataType);

// A new array with the padded strides over owned 64-byte aligned storage of at least 64 bytes
// (the capacity rounded up to a multiple of 64), zero-filled when `zeroClear` is set.
// Throws ANEMemoryError: allocationFailed when the storage cannot be had, invalidShape for a
// negative dimension.
ml::MultiArray createAlignedArray(const std::vector<int64_t>& shape, ml::MultiArrayDataType dataType,
                                  bool zeroClear);

// A view of `shape` (with `strides`, or the padded strides of `shape`) on the source's storage,
// starting `offset` elements in, of the source's element type. The view keeps the source's
// storage alive. Throws ANEMemoryError::invalidShape when the view would reach past the source.
ml::MultiArray createZeroCopyView(const ml::MultiArray& source, int64_t offset, const std::vector<int64_t>& shape,
                                  const std::optional<std::vector<int64_t>>& strides = std::nullopt);

// Copies the source's elements into the destination, row by row when the layouts differ and in
// one block when they agree. Arrays of different shapes or element types are copied element by
// element with conversion when the shapes agree, and not at all otherwise.
void strideAwareCopy(const ml::MultiArray& source, ml::MultiArray& destination);

// A new aligned Float16 array of the same shape holding the source's values rounded to half
// precision. Only Float32 input is accepted (ANEMemoryError::unsupportedDataType otherwise).
ml::MultiArray convertToFloat16(const ml::MultiArray& source);

}  // namespace ANEMemoryUtils

}  // namespace sonalith
