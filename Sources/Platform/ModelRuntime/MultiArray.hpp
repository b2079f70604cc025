#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace sonalith::ml {

// Element types of model arrays. The raw values are the platform's type codes (they show up
// in error texts that print a type as a number).
enum class MultiArrayDataType : int32_t {
    Float16 = 65552,
    Float32 = 65568,
    Double = 65600,
    Int32 = 131104,
};

const char* toString(MultiArrayDataType type);     // "Float16", "Float32", "Double", "Int32"
size_t elementSize(MultiArrayDataType type);       // bytes per element: 2, 4, 8, 4

// A multi-dimensional array of numbers, the currency of model inputs and outputs.
//
// A MultiArray is a handle: copies share the same storage (like the platform's reference
// type), so a feature provider or an output backing that holds an array sees every later
// write into it. `clone()` makes an independent dense copy.
//
// Strides are in elements, outermost first, and may describe padding (an innermost row
// longer than the dimension) or any other layout whose elements lie inside the storage.
// Storage is either owned (64-byte aligned, freed with the last handle) or a view on memory
// the caller owns, with an optional deallocation action run when the last handle goes away.
//
// Not thread-safe for concurrent writes into one array; reads from several threads are fine.
class MultiArray {
public:
    using Deallocator = std::function<void(void* data)>;
    static constexpr size_t storageAlignment = 64;

    // An empty array: no shape, no storage (`isValid()` is false).
    MultiArray() = default;

    // Owned, zero-filled, 64-byte aligned storage. Without strides the layout is dense
    // row-major; given strides must be non-negative and describe every element inside the
    // storage, which is sized to the largest reachable element. Throws ModelError for a
    // negative dimension or a stride list of the wrong length.
    MultiArray(std::vector<int64_t> shape, MultiArrayDataType dataType);
    MultiArray(std::vector<int64_t> shape, MultiArrayDataType dataType, std::vector<int64_t> strides);

    // A view on caller memory. `deallocator` (may be empty) runs once, with `data`, when the
    // last handle is destroyed; without one the caller keeps the memory alive for the
    // array's lifetime.
    static MultiArray wrap(void* data, std::vector<int64_t> shape, MultiArrayDataType dataType,
                           std::vector<int64_t> strides, Deallocator deallocator = {});

    static std::vector<int64_t> denseStrides(const std::vector<int64_t>& shape);

    bool isValid() const { return data_ != nullptr; }
    const std::vector<int64_t>& shape() const { return shape_; }
    const std::vector<int64_t>& strides() const { return strides_; }
    MultiArrayDataType dataType() const { return dataType_; }
    int64_t count() const { return count_; }  // product of the shape; 1 for rank 0
    bool isDense() const;                     // strides equal the dense row-major strides

    void* dataPointer() { return data_; }
    const void* dataPointer() const { return data_; }
    template <typename T> T* data() { return static_cast<T*>(data_); }
    template <typename T> const T* data() const { return static_cast<const T*>(data_); }

    // Element access by a full index (one entry per dimension) or by the row-major linear
    // position of the element; both honour the strides. Values convert to and from double
    // (Float16 rounds to nearest even). Throws ModelError for an index outside the shape.
    double value(std::span<const int64_t> index) const;
    void setValue(std::span<const int64_t> index, double value);
    double operator[](int64_t linearIndex) const;
    void setValue(int64_t linearIndex, double value);

    // Storage offset in elements of the element at a row-major linear position.
    int64_t storageOffset(int64_t linearIndex) const;

    // Copies every element from `source` (same shape; any element types and strides),
    // converting between element types. Throws ModelError when the shapes differ.
    void copyFrom(const MultiArray& source);

    // Sets every element to `value`.
    void fill(double value);

    // An independent dense copy with the same element type.
    MultiArray clone() const;

    // True when both handles share the same storage pointer.
    bool sharesStorageWith(const MultiArray& other) const { return data_ == other.data_; }

    // Bytes spanned by the elements, from the lowest to the highest address (strides may be
    // negative in a view, placing elements below the data pointer).
    size_t byteExtent() const;

private:
    std::vector<int64_t> shape_;
    std::vector<int64_t> strides_;
    MultiArrayDataType dataType_ = MultiArrayDataType::Float32;
    int64_t count_ = 0;
    std::shared_ptr<void> owner_;
    void* data_ = nullptr;
};

}  // namespace sonalith::ml
