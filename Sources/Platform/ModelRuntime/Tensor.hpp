#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace sonalith::ml {

// Element types a program can declare (the dtype names of the program text).
enum class DType : uint8_t {
    Bool, String,
    Float16, Float32, Float64, BFloat16,
    Int4, Int8, Int16, Int32, Int64,
    UInt1, UInt2, UInt3, UInt4, UInt6, UInt8, UInt16, UInt32, UInt64,
};

// How the executor stores values of a declared type. Arithmetic is fp32: every float type
// is held as Float32 (values of fp16-declared outputs are rounded to fp16 after each op);
// every integer type is held as Int32; Bool as one byte per element.
enum class Storage : uint8_t { Float32, Int32, Bool, String };

Storage storageOf(DType declared);
const char* dtypeName(DType type);  // the program-text spelling: "fp16", "int32", ...

using Shape = std::vector<int64_t>;

int64_t elementCount(const Shape& shape);  // 1 for rank 0
// Product of dims [from, to) of `shape`; 1 for an empty range.
int64_t dimProduct(const Shape& shape, size_t from, size_t to);
// "[2, 3]": how messages show a shape.
std::string shapeText(const Shape& shape);

// The memory budget: the most bytes the storage of all tensors of the process (weights of
// loaded models, values of running predictions) may hold at once. Every allocation is checked
// against it before it is made, so a model whose values would outgrow the machine fails with
// MemoryBudgetError instead of being killed or swapping. The default is three quarters of
// the physical memory. Thread-safe.
int64_t memoryBudgetBytes();
void setMemoryBudgetBytes(std::optional<int64_t> bytes);  // none: the default again
int64_t tensorBytesInUse();

// A dense, row-major value of the executor. Copies share storage (like a handle); use
// `clone()` for an independent copy. Strings are rank-0 only.
class Tensor {
public:
    Tensor() = default;

    static Tensor zeros(Storage storage, Shape shape);
    // For a kernel that writes every element: the contents start unspecified.
    static Tensor uninitialized(Storage storage, Shape shape);
    static Tensor scalarFloat(float value);
    static Tensor scalarInt(int32_t value);
    static Tensor scalarBool(bool value);
    static Tensor string(std::string value);
    static Tensor fromFloats(Shape shape, std::vector<float> values);
    static Tensor fromInts(Shape shape, std::vector<int32_t> values);
    // Wraps memory owned elsewhere (an mmapped weight, a caller's array). `keepAlive` holds it.
    static Tensor view(Storage storage, Shape shape, void* data, std::shared_ptr<void> keepAlive);
    // A Float32 value whose elements are kept as fp16 (a weight in its stored precision, half the
    // memory): `f16()` reads them as stored, and the first `f32()` widens them once (thread-safe)
    // and keeps the widened copy for every later reader.
    static Tensor halfStored(Shape shape, std::vector<uint16_t> bits);
    // The same over `count` fp16 elements owned elsewhere (a weight file's read-only mapping, so
    // a loaded model holds its fp16 weights once); `keepAlive` holds them.
    static Tensor halfStoredView(Shape shape, const uint16_t* bits, size_t count, std::shared_ptr<const void> keepAlive);
    // An Int32 value whose elements are kept as the int8 (`isSigned`) or uint8 bytes of a weight
    // (or its sub-byte values unpacked one per byte), owned elsewhere (a weight file's mapping, a
    // copy): `i8()` / `u8()` read them as stored, so decompression reads a quarter of the bytes,
    // and the first `i32()` widens them once (thread-safe) and keeps the widened copy for every
    // later reader. `keepAlive` holds them.
    static Tensor byteStoredView(Shape shape, const uint8_t* bytes, bool isSigned, std::shared_ptr<const void> keepAlive);

    bool isValid() const {
        return data_ != nullptr || half_ != nullptr || bytes_ != nullptr || storage_ == Storage::String;
    }
    Storage storage() const { return storage_; }
    const Shape& shape() const { return shape_; }
    int64_t rank() const { return static_cast<int64_t>(shape_.size()); }
    int64_t count() const { return count_; }

    float* f32();
    const float* f32() const;
    int32_t* i32();
    const int32_t* i32() const;
    uint8_t* b8();
    const uint8_t* b8() const;
    const std::string& str() const;
    // The stored fp16 elements of a half-stored tensor; nullptr for every other tensor.
    const uint16_t* f16() const;
    // The stored bytes of a byte-stored tensor of that signedness; nullptr for every other tensor.
    const int8_t* i8() const;
    const uint8_t* u8() const;

    // Same storage, new shape with the same element count.
    Tensor reshaped(Shape shape) const;
    // Same storage: the elements [offset, offset + count of `shape`) of this value, as `shape`.
    // Only for a value that holds its own elements (not half- or byte-stored, not a string).
    Tensor part(int64_t offset, Shape shape) const;
    Tensor clone() const;

    // Scalar reads of a rank-0 or one-element tensor, converting between numeric storages.
    float floatValue() const;
    int64_t intValue() const;
    bool boolValue() const;
    // All elements as integers (axes, shapes, pads), converting from any numeric storage.
    std::vector<int64_t> intValues() const;

private:
    struct HalfStore;
    struct ByteStore;
    const void* data() const;

    Storage storage_ = Storage::Float32;
    Shape shape_;
    int64_t count_ = 0;
    std::shared_ptr<void> owner_;
    void* data_ = nullptr;
    std::shared_ptr<std::string> string_;
    std::shared_ptr<HalfStore> half_;
    std::shared_ptr<ByteStore> bytes_;
};

// Rounds every element to the nearest fp16 value (ties to even, overflow to +-inf), in place.
void roundToFloat16(std::span<float> values);

}  // namespace sonalith::ml
