#pragma once

#include "Platform/ModelRuntime/MultiArray.hpp"
#include "Platform/ModelRuntime/Tensor.hpp"

namespace sonalith::ml {

// Moves values between the caller's arrays (any element type, any strides) and the
// executor's dense tensors.

MultiArrayDataType multiArrayTypeOf(DType declared);  // fp16 -> Float16, fp64 -> Double, ints and bool -> Int32 ...

// A dense tensor in the storage of `declared`, holding `array`'s elements; values of an
// fp16-declared tensor are rounded to fp16. May return a view on the array's memory (no copy)
// when `allowView` and the layouts already agree; the view keeps the array's storage alive.
Tensor tensorFromArray(const MultiArray& array, DType declared, bool allowView);

// Writes every element of `tensor` into `array` (same shape), converting the element type.
void writeTensorToArray(const Tensor& tensor, MultiArray& array);

// A new array of `type` holding `tensor`.
MultiArray arrayFromTensor(const Tensor& tensor, MultiArrayDataType type);

}  // namespace sonalith::ml
