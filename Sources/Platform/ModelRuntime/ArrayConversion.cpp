/*
 * Moves data between model-runtime Tensors and MultiArrays. tensorFromArray views the array's
 * memory when storage and layout match; otherwise it allocates a tensor and copies, converting
 * half precision directly and handling booleans and declared Float16 on their own.
 * writeTensorToArray turns booleans into ints, converts float to dense half directly, and splits
 * large dense float copies across a pool. In every other case MultiArray::copyFrom walks the
 * strides, using a dense view of the tensor.
 */
#include "Platform/ModelRuntime/ArrayConversion.hpp"

#include "Platform/ModelRuntime/Float16.hpp"
#include "Platform/ModelRuntime/Kernels/CommonKernels.hpp"

#include <algorithm>
#include <cstring>

namespace sonalith::ml {
namespace {

// A MultiArray view on a dense tensor's memory, so MultiArray::copyFrom does the walking.
MultiArray viewOf(const Tensor& tensor) {
    // Only Float32 and Int32 storage are viewed. Bool tensors are turned into Int32 before they
    // reach this.
    void* data = nullptr;
    MultiArrayDataType type = MultiArrayDataType::Float32;
    if (tensor.storage() == Storage::Float32) {
        data = const_cast<float*>(tensor.f32());
    } else {
        data = const_cast<int32_t*>(tensor.i32());
        type = MultiArrayDataType::Int32;
    }
    // The const_cast lets the view also be a copy target, as tensorFromArray uses it.
    return MultiArray::wrap(data, tensor.shape(), type, MultiArray::denseStrides(tensor.shape()));
}

Tensor boolsAsInts(const Tensor& tensor) {
    Tensor ints = Tensor::zeros(Storage::Int32, tensor.shape());
    // Each boolean becomes 0 or 1.
    for (int64_t i = 0; i < tensor.count(); ++i) ints.i32()[i] = tensor.b8()[i] ? 1 : 0;
    return ints;
}

// A decoder's cache written back into the caller's array each step is megabytes: one core copies
// it at a fraction of the memory's speed. Only copies between separate memory are split.
bool copiedAcrossPool(const Tensor& tensor, MultiArray& array) {
    const bool sameDenseLayout = tensor.storage() == Storage::Float32 && array.dataType() == MultiArrayDataType::Float32 &&
                                 array.isDense() && tensor.shape() == array.shape();
    if (!sameDenseLayout) return false;
    const float* source = tensor.f32();
    float* target = array.data<float>();
    // Any overlap of the two ranges, for example a source at elements 0–99 and a target at 50–149,
    // falls back to copyFrom.
    if (source < target + tensor.count() && target < source + tensor.count()) return false;
    kernels::copyAcrossPool(source, target, tensor.count());
    return true;
}

}  // namespace

// BFloat16 is held in Float32 arrays. Any other declared type not listed, integer or boolean, maps
// to Int32.
MultiArrayDataType multiArrayTypeOf(DType declared) {
    switch (declared) {
    case DType::Float16: return MultiArrayDataType::Float16;
    case DType::Float32:
    case DType::BFloat16: return MultiArrayDataType::Float32;
    case DType::Float64: return MultiArrayDataType::Double;
    default: return MultiArrayDataType::Int32;
    }
}

Tensor tensorFromArray(const MultiArray& array, DType declared, bool allowView) {
    const Storage storage = storageOf(declared);
    const bool sameStorage = (storage == Storage::Float32 && array.dataType() == MultiArrayDataType::Float32) ||
                             (storage == Storage::Int32 && array.dataType() == MultiArrayDataType::Int32);
    // Declared Float16 is never viewed, so its copy can be rounded to half precision below.
    if (allowView && sameStorage && declared != DType::Float16 && array.isDense()) {
        // A provider may hand out an array that nobody else holds; the view must keep it alive.
        return Tensor::view(storage, array.shape(), const_cast<void*>(array.dataPointer()), std::make_shared<MultiArray>(array));
    }
    // Booleans are copied as ints first, then any non-zero value becomes true.
    if (storage == Storage::Bool) {
        Tensor ints = Tensor::zeros(Storage::Int32, array.shape());
        MultiArray target = viewOf(ints);
        target.copyFrom(array);
        Tensor bools = Tensor::zeros(Storage::Bool, array.shape());
        for (int64_t i = 0; i < ints.count(); ++i) bools.b8()[i] = ints.i32()[i] != 0;
        return bools;
    }
    Tensor tensor = Tensor::zeros(storage == Storage::Int32 ? Storage::Int32 : Storage::Float32, array.shape());
    MultiArray target = viewOf(tensor);
    // A dense half array read into float storage is converted in one pass, skipping the stride
    // walk.
    if (array.dataType() == MultiArrayDataType::Float16 && array.isDense() && storage == Storage::Float32) {
        float16ToFloat(array.data<uint16_t>(), tensor.f32(), static_cast<size_t>(array.count()));
        return tensor;
    }
    target.copyFrom(array);
    // Values from a non-half array are rounded to half precision, so a declared Float16 tensor
    // holds only values half precision can represent.
    if (declared == DType::Float16 && array.dataType() != MultiArrayDataType::Float16) {
        roundToFloat16({tensor.f32(), static_cast<size_t>(tensor.count())});
    }
    return tensor;
}

void writeTensorToArray(const Tensor& tensor, MultiArray& array) {
    if (tensor.storage() == Storage::Bool) {
        // The converted int tensor takes the same path once more.
        writeTensorToArray(boolsAsInts(tensor), array);
        return;
    }
    // A float tensor going into a dense half array of the same shape is converted directly.
    if (tensor.storage() == Storage::Float32 && array.dataType() == MultiArrayDataType::Float16 && array.isDense() &&
        tensor.shape() == array.shape()) {
        floatToFloat16(tensor.f32(), array.data<uint16_t>(), static_cast<size_t>(tensor.count()));
        return;
    }
    if (copiedAcrossPool(tensor, array)) return;
    array.copyFrom(viewOf(tensor));
}

MultiArray arrayFromTensor(const Tensor& tensor, MultiArrayDataType type) {
    // A new array of the tensor's shape, filled by the same write path as a caller's array.
    MultiArray array(tensor.shape(), type);
    writeTensorToArray(tensor, array);
    return array;
}

}  // namespace sonalith::ml
