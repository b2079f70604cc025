#include "Platform/ModelRuntime/Tensor.hpp"

#include "Platform/ModelRuntime/Float16.hpp"
#include "Platform/ModelRuntime/FreshPages.hpp"
#include "Platform/ModelRuntime/ModelError.hpp"
#include "Platform/ModelRuntime/Kernels/IntraOpPool.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <new>

#include <sys/mman.h>
#include <unistd.h>

namespace sonalith::ml {

namespace {

constexpr size_t storageAlignment = 64;
// Guards against shapes whose product overflows or asks for absurd memory (a hostile program
// text can declare any dims): 2^31 elements is 8 GiB of fp32, far beyond any speech model, and
// keeps every element index within int32 for the kernels that store indices.
constexpr int64_t maxElementCount = int64_t{1} << 31;

[[noreturn]] void fail(const std::string& message) {
    throw ModelError(ModelError::Kind::executionFailed, message);
}

const char* storageName(Storage storage) {
    switch (storage) {
        case Storage::Float32: return "float32";
        case Storage::Int32: return "int32";
        case Storage::Bool: return "bool";
        case Storage::String: return "string";
    }
    return "unknown";
}

size_t elementSize(Storage storage) {
    switch (storage) {
        case Storage::Float32: return sizeof(float);
        case Storage::Int32: return sizeof(int32_t);
        case Storage::Bool: return sizeof(uint8_t);
        case Storage::String: return 0;
    }
    return 0;
}

// Freed value buffers wait here for the next value of their size, or a little smaller: every
// prediction of a model makes the same values, so from the second one on they come from memory
// already mapped and cached instead of fresh pages that the system clears and faults in one by
// one (for a vocoder's 100 MB activations, most of the op's time). A value may take a buffer
// up to a quarter larger than it needs, so values of nearby sizes share buffers instead of each
// size keeping its own. Bounded, so a burst of large values is not kept: the bound is what the
// real-sized recognisers can hold on top of their weights without passing 1.5 times their files.
class BufferCache {
public:
    static constexpr size_t minBytes = size_t{1} << 16;
    static constexpr size_t maxCachedBytes = size_t{128} << 20;

    struct Buffer {
        void* memory = nullptr;
        size_t bytes = 0;
    };

    Buffer take(size_t bytes) {
        const std::lock_guard lock(mutex_);
        const auto found = free_.lower_bound(bytes);
        if (found == free_.end() || found->first > bytes + bytes / 4) return {};
        const Buffer buffer{found->second, found->first};
        free_.erase(found);
        cachedBytes_ -= buffer.bytes;
        return buffer;
    }

    void give(void* memory, size_t bytes) {
        {
            const std::lock_guard lock(mutex_);
            if (cachedBytes_ + bytes <= maxCachedBytes) {
                free_.emplace(bytes, memory);
                cachedBytes_ += bytes;
                return;
            }
        }
        std::free(memory);
    }

private:
    std::mutex mutex_;
    std::multimap<size_t, void*> free_;
    size_t cachedBytes_ = 0;
};

// Never destroyed: values may be freed by static destructors after it would be.
BufferCache& bufferCache() {
    static BufferCache* const cache = new BufferCache;
    return *cache;
}

std::atomic<int64_t> bytesInUse{0};
std::atomic<int64_t> budgetSetting{-1};  // -1: the default

int64_t defaultBudgetBytes() {
    static const int64_t bytes = [] {
        const long pages = ::sysconf(_SC_PHYS_PAGES);
        const long pageSize = ::sysconf(_SC_PAGESIZE);
        if (pages <= 0 || pageSize <= 0) return std::numeric_limits<int64_t>::max();
        return static_cast<int64_t>(pages) / 4 * 3 * static_cast<int64_t>(pageSize);
    }();
    return bytes;
}

// Takes `bytes` from the budget, or throws naming what was asked for.
void reserve(int64_t bytes, const Shape& shape) {
    const int64_t budget = memoryBudgetBytes();
    int64_t used = bytesInUse.load();
    do {
        if (bytes > budget - used) {
            throw MemoryBudgetError("a tensor of shape " + shapeText(shape) + " needs " + std::to_string(bytes) +
                                    " bytes, more than the memory budget of " + std::to_string(budget) +
                                    " bytes leaves (" + std::to_string(used) + " in use)");
        }
    } while (!bytesInUse.compare_exchange_weak(used, used + bytes));
}

// Large buffers (a layer's weights, long activations) are backed by 2 MB pages where the
// system allows it: their first touch then faults once per 2 MB instead of once per 4 KB, which
// dominates loading a model whose weights are decompressed into fresh memory.
constexpr size_t hugePageBytes = size_t{2} << 20;

void* freshMemory(size_t bytes) {
    if (bytes < 2 * hugePageBytes) return std::aligned_alloc(storageAlignment, bytes);
    const size_t rounded = (bytes + hugePageBytes - 1) / hugePageBytes * hugePageBytes;
    void* memory = std::aligned_alloc(hugePageBytes, rounded);
    if (memory != nullptr) ::madvise(memory, rounded, MADV_HUGEPAGE);
    return memory;
}

// 64-byte aligned, contents unspecified; never null, even for zero elements, so `isValid()` holds.
// The budget counts live storage only: a buffer waiting in the cache holds no tensor.
std::shared_ptr<void> allocateUninitialized(size_t bytes, const Shape& shape) {
    size_t rounded = (bytes + storageAlignment - 1) / storageAlignment * storageAlignment;
    if (rounded == 0) rounded = storageAlignment;
    const auto reserved = static_cast<int64_t>(rounded);
    reserve(reserved, shape);
    const bool cacheable = rounded >= BufferCache::minBytes;
    BufferCache::Buffer buffer = cacheable ? bufferCache().take(rounded) : BufferCache::Buffer{};
    if (buffer.memory == nullptr) {
        buffer = {freshMemory(rounded), rounded};
        mapForWriting(buffer.memory, rounded);
    }
    if (buffer.memory == nullptr) {
        bytesInUse -= reserved;
        throw std::bad_alloc();
    }
    return std::shared_ptr<void>(buffer.memory, [size = buffer.bytes, reserved, cacheable](void* p) {
        bytesInUse -= reserved;
        if (cacheable) {
            bufferCache().give(p, size);
        } else {
            std::free(p);
        }
    });
}

}  // namespace

struct Tensor::HalfStore {
    const uint16_t* bits = nullptr;
    size_t count = 0;
    std::shared_ptr<const void> owner;
    std::once_flag widenOnce;
    std::shared_ptr<void> widened;

    // A vocoder's largest weight widens in some 20 ms on one core: split across the pool.
    static constexpr int64_t minWideningSpan = int64_t{1} << 17;

    float* floats() {
        std::call_once(widenOnce, [this] {
            widened = allocateUninitialized(count * sizeof(float), Shape{static_cast<int64_t>(count)});
            auto* out = static_cast<float*>(widened.get());
            kernels::parallelForSpans(static_cast<int64_t>(count), minWideningSpan, [&](int64_t from, int64_t to) {
                float16ToFloat(bits + from, out + from, static_cast<size_t>(to - from));
            });
        });
        return static_cast<float*>(widened.get());
    }
};

struct Tensor::ByteStore {
    const uint8_t* bytes = nullptr;
    bool isSigned = false;
    size_t count = 0;
    std::shared_ptr<const void> owner;
    std::once_flag widenOnce;
    std::shared_ptr<void> widened;

    int32_t* ints() {
        std::call_once(widenOnce, [this] {
            widened = allocateUninitialized(count * sizeof(int32_t), Shape{static_cast<int64_t>(count)});
            auto* out = static_cast<int32_t*>(widened.get());
            for (size_t i = 0; i < count; ++i) out[i] = isSigned ? static_cast<int8_t>(bytes[i]) : bytes[i];
        });
        return static_cast<int32_t*>(widened.get());
    }
};

Storage storageOf(DType declared) {
    switch (declared) {
        case DType::Bool: return Storage::Bool;
        case DType::String: return Storage::String;
        case DType::Float16:
        case DType::Float32:
        case DType::Float64:
        case DType::BFloat16: return Storage::Float32;
        default: return Storage::Int32;
    }
}

const char* dtypeName(DType type) {
    switch (type) {
        case DType::Bool: return "bool";
        case DType::String: return "string";
        case DType::Float16: return "fp16";
        case DType::Float32: return "fp32";
        case DType::Float64: return "fp64";
        case DType::BFloat16: return "bf16";
        case DType::Int4: return "int4";
        case DType::Int8: return "int8";
        case DType::Int16: return "int16";
        case DType::Int32: return "int32";
        case DType::Int64: return "int64";
        case DType::UInt1: return "uint1";
        case DType::UInt2: return "uint2";
        case DType::UInt3: return "uint3";
        case DType::UInt4: return "uint4";
        case DType::UInt6: return "uint6";
        case DType::UInt8: return "uint8";
        case DType::UInt16: return "uint16";
        case DType::UInt32: return "uint32";
        case DType::UInt64: return "uint64";
    }
    return "unknown";
}

std::string shapeText(const Shape& shape) {
    std::string text = "[";
    for (size_t i = 0; i < shape.size(); ++i) {
        if (i > 0) text += ", ";
        text += std::to_string(shape[i]);
    }
    return text + "]";
}

int64_t dimProduct(const Shape& shape, size_t from, size_t to) {
    int64_t result = 1;
    for (size_t d = from; d < to; ++d) result *= shape[d];
    return result;
}

int64_t elementCount(const Shape& shape) {
    int64_t count = 1;
    for (int64_t dim : shape) {
        if (dim < 0) fail("invalid tensor shape " + shapeText(shape) + ": dimensions must not be negative");
        if (dim != 0 && count > maxElementCount / dim) {
            fail("tensor shape " + shapeText(shape) + " is too large");
        }
        count *= dim;
    }
    return count;
}

Tensor Tensor::zeros(Storage storage, Shape shape) {
    if (storage == Storage::String) fail("a string tensor cannot be allocated as zeros");
    Tensor tensor = uninitialized(storage, std::move(shape));
    std::memset(tensor.data_, 0, static_cast<size_t>(tensor.count_) * elementSize(storage));
    return tensor;
}

Tensor Tensor::uninitialized(Storage storage, Shape shape) {
    if (storage == Storage::String) fail("a string tensor cannot be allocated");
    Tensor tensor;
    tensor.storage_ = storage;
    tensor.count_ = elementCount(shape);
    tensor.shape_ = std::move(shape);
    tensor.owner_ = allocateUninitialized(static_cast<size_t>(tensor.count_) * elementSize(storage), tensor.shape_);
    tensor.data_ = tensor.owner_.get();
    return tensor;
}

int64_t memoryBudgetBytes() {
    const int64_t setting = budgetSetting.load();
    return setting >= 0 ? setting : defaultBudgetBytes();
}

void setMemoryBudgetBytes(std::optional<int64_t> bytes) { budgetSetting = bytes ? std::max<int64_t>(*bytes, 0) : -1; }

int64_t tensorBytesInUse() { return bytesInUse.load(); }

Tensor Tensor::scalarFloat(float value) {
    Tensor tensor = zeros(Storage::Float32, {});
    *tensor.f32() = value;
    return tensor;
}

Tensor Tensor::scalarInt(int32_t value) {
    Tensor tensor = zeros(Storage::Int32, {});
    *tensor.i32() = value;
    return tensor;
}

Tensor Tensor::scalarBool(bool value) {
    Tensor tensor = zeros(Storage::Bool, {});
    *tensor.b8() = value ? 1 : 0;
    return tensor;
}

Tensor Tensor::string(std::string value) {
    Tensor tensor;
    tensor.storage_ = Storage::String;
    tensor.count_ = 1;
    tensor.string_ = std::make_shared<std::string>(std::move(value));
    return tensor;
}

Tensor Tensor::fromFloats(Shape shape, std::vector<float> values) {
    Tensor tensor = zeros(Storage::Float32, std::move(shape));
    if (static_cast<int64_t>(values.size()) != tensor.count_) {
        fail("tensor shape " + shapeText(tensor.shape_) + " needs " + std::to_string(tensor.count_) +
             " values, got " + std::to_string(values.size()));
    }
    if (!values.empty()) std::memcpy(tensor.data_, values.data(), values.size() * sizeof(float));
    return tensor;
}

Tensor Tensor::fromInts(Shape shape, std::vector<int32_t> values) {
    Tensor tensor = zeros(Storage::Int32, std::move(shape));
    if (static_cast<int64_t>(values.size()) != tensor.count_) {
        fail("tensor shape " + shapeText(tensor.shape_) + " needs " + std::to_string(tensor.count_) +
             " values, got " + std::to_string(values.size()));
    }
    if (!values.empty()) std::memcpy(tensor.data_, values.data(), values.size() * sizeof(int32_t));
    return tensor;
}

Tensor Tensor::view(Storage storage, Shape shape, void* data, std::shared_ptr<void> keepAlive) {
    if (storage == Storage::String) fail("a string tensor cannot be a view");
    // An empty array may have no memory at all; it still makes a valid (empty) tensor.
    if (data == nullptr && elementCount(shape) == 0) return zeros(storage, std::move(shape));
    if (data == nullptr) fail("a tensor view needs memory");
    Tensor tensor;
    tensor.storage_ = storage;
    tensor.count_ = elementCount(shape);
    tensor.shape_ = std::move(shape);
    tensor.owner_ = std::move(keepAlive);
    tensor.data_ = data;
    return tensor;
}

Tensor Tensor::halfStored(Shape shape, std::vector<uint16_t> bits) {
    auto owned = std::make_shared<std::vector<uint16_t>>(std::move(bits));
    const uint16_t* data = owned->data();
    const size_t count = owned->size();
    return halfStoredView(std::move(shape), data, count, std::move(owned));
}

Tensor Tensor::halfStoredView(Shape shape, const uint16_t* bits, size_t count, std::shared_ptr<const void> keepAlive) {
    Tensor tensor;
    tensor.count_ = elementCount(shape);
    if (static_cast<int64_t>(count) != tensor.count_) {
        fail("tensor shape " + shapeText(shape) + " needs " + std::to_string(tensor.count_) + " values, got " +
             std::to_string(count));
    }
    tensor.shape_ = std::move(shape);
    tensor.half_ = std::make_shared<HalfStore>();
    tensor.half_->bits = bits;
    tensor.half_->count = count;
    tensor.half_->owner = std::move(keepAlive);
    return tensor;
}

Tensor Tensor::byteStoredView(Shape shape, const uint8_t* bytes, bool isSigned, std::shared_ptr<const void> keepAlive) {
    Tensor tensor;
    tensor.storage_ = Storage::Int32;
    tensor.count_ = elementCount(shape);
    tensor.shape_ = std::move(shape);
    tensor.bytes_ = std::make_shared<ByteStore>();
    tensor.bytes_->bytes = bytes;
    tensor.bytes_->isSigned = isSigned;
    tensor.bytes_->count = static_cast<size_t>(tensor.count_);
    tensor.bytes_->owner = std::move(keepAlive);
    return tensor;
}

const void* Tensor::data() const {
    if (half_) return half_->floats();
    if (bytes_) return bytes_->ints();
    return data_;
}

const uint16_t* Tensor::f16() const { return half_ ? half_->bits : nullptr; }

const int8_t* Tensor::i8() const {
    return bytes_ && bytes_->isSigned ? reinterpret_cast<const int8_t*>(bytes_->bytes) : nullptr;
}

const uint8_t* Tensor::u8() const { return bytes_ && !bytes_->isSigned ? bytes_->bytes : nullptr; }

namespace {

void requireStorage(Storage actual, Storage wanted) {
    if (actual != wanted) {
        fail(std::string("tensor holds ") + storageName(actual) + " values, not " + storageName(wanted));
    }
}

}  // namespace

// A half- or byte-stored tensor is only ever a constant; its widened copy is shared, never written.
float* Tensor::f32() {
    requireStorage(storage_, Storage::Float32);
    return const_cast<float*>(static_cast<const float*>(data()));
}

const float* Tensor::f32() const {
    requireStorage(storage_, Storage::Float32);
    return static_cast<const float*>(data());
}

int32_t* Tensor::i32() {
    requireStorage(storage_, Storage::Int32);
    return const_cast<int32_t*>(static_cast<const int32_t*>(data()));
}

const int32_t* Tensor::i32() const {
    requireStorage(storage_, Storage::Int32);
    return static_cast<const int32_t*>(data());
}

uint8_t* Tensor::b8() {
    requireStorage(storage_, Storage::Bool);
    return static_cast<uint8_t*>(data_);
}

const uint8_t* Tensor::b8() const {
    requireStorage(storage_, Storage::Bool);
    return static_cast<const uint8_t*>(data_);
}

const std::string& Tensor::str() const {
    requireStorage(storage_, Storage::String);
    return *string_;
}

Tensor Tensor::part(int64_t offset, Shape shape) const {
    if (storage_ == Storage::String || half_ || bytes_) fail("only a value holding its own elements has parts");
    const int64_t count = elementCount(shape);
    if (offset < 0 || offset > count_ || count > count_ - offset) {
        fail("part of " + std::to_string(count) + " elements at " + std::to_string(offset) + " lies outside a tensor of shape " +
             shapeText(shape_));
    }
    Tensor tensor = *this;
    tensor.data_ = static_cast<uint8_t*>(data_) + static_cast<size_t>(offset) * elementSize(storage_);
    tensor.shape_ = std::move(shape);
    tensor.count_ = count;
    return tensor;
}

Tensor Tensor::reshaped(Shape shape) const {
    if (storage_ == Storage::String) fail("a string tensor cannot be reshaped");
    int64_t count = elementCount(shape);
    if (count != count_) {
        fail("tensor of shape " + shapeText(shape_) + " cannot be reshaped to " + shapeText(shape));
    }
    Tensor tensor = *this;
    tensor.shape_ = std::move(shape);
    return tensor;
}

Tensor Tensor::clone() const {
    if (storage_ == Storage::String) return string(*string_);
    if (!isValid()) return Tensor();
    Tensor tensor = uninitialized(storage_, shape_);  // every byte is copied over
    size_t bytes = static_cast<size_t>(count_) * elementSize(storage_);
    if (bytes > 0) std::memcpy(tensor.data_, data(), bytes);
    return tensor;
}

namespace {

void requireOneElement(const Tensor& tensor) {
    if (tensor.storage() == Storage::String) fail("a string tensor has no numeric value");
    if (tensor.count() != 1) {
        fail("expected a single value, got a tensor of shape " + shapeText(tensor.shape()));
    }
}

}  // namespace

float Tensor::floatValue() const {
    requireOneElement(*this);
    switch (storage_) {
        case Storage::Float32: return *static_cast<const float*>(data());
        case Storage::Int32: return static_cast<float>(*static_cast<const int32_t*>(data()));
        default: return *static_cast<const uint8_t*>(data_) != 0 ? 1.0f : 0.0f;
    }
}

int64_t Tensor::intValue() const {
    requireOneElement(*this);
    return intValues().front();
}

bool Tensor::boolValue() const {
    requireOneElement(*this);
    switch (storage_) {
        case Storage::Float32: return *static_cast<const float*>(data()) != 0.0f;
        case Storage::Int32: return *static_cast<const int32_t*>(data()) != 0;
        default: return *static_cast<const uint8_t*>(data_) != 0;
    }
}

std::vector<int64_t> Tensor::intValues() const {
    if (storage_ == Storage::String) fail("a string tensor has no numeric values");
    std::vector<int64_t> values(static_cast<size_t>(count_));
    for (int64_t i = 0; i < count_; ++i) {
        switch (storage_) {
            case Storage::Float32: {
                float value = static_cast<const float*>(data())[i];
                // Integer parameters stored as floats must still be exact, finite integers.
                if (!std::isfinite(value) || value != std::trunc(value) || std::fabs(value) > 9.0e18f) {
                    fail("expected an integer value, got " + std::to_string(value));
                }
                values[i] = static_cast<int64_t>(value);
                break;
            }
            case Storage::Int32: values[i] = static_cast<const int32_t*>(data())[i]; break;
            default: values[i] = static_cast<const uint8_t*>(data_)[i] != 0 ? 1 : 0; break;
        }
    }
    return values;
}

namespace {

// Below this many values (some 2 us on one core) the split costs more than it saves. Within a
// prediction the pool's threads are still watching for work between ops, so handing out parts is
// cheap, while one thread rounding an activation the other threads just wrote has to fetch it
// from their caches: a conformer's 188 x 512 activations rounded on one core made up a good part
// of its time between products on six.
constexpr int64_t minRoundingSpan = int64_t{1} << 14;

}  // namespace

// Declared outputs of fp16 type are rounded after every op, so this runs over every activation:
// vectorised where the processor converts fp16, split across the pool when large.
void roundToFloat16(std::span<float> values) {
    kernels::parallelForSpans(static_cast<int64_t>(values.size()), minRoundingSpan, [&](int64_t from, int64_t to) {
        roundThroughFloat16(values.data() + from, static_cast<size_t>(to - from));
    });
}

}  // namespace sonalith::ml
