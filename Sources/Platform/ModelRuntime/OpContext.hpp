#pragma once

#include "Platform/ModelRuntime/Tensor.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sonalith::ml {

// A declared type of an op output: element type and shape (-1 marks a `?` dimension).
struct TensorType {
    DType dtype = DType::Float32;
    Shape shape;
};

// Elementwise ops that followed a product op in the program and that the executor folded into it
// at load: the kernel applies them in this order to each block of its output while the block is
// still in cache, rounding after each one as the op would have. The residual (linear ops only)
// is the op's argument "residual"; one that broadcasts is added after the product, as the add op.
struct FusedTail {
    enum class Activation : uint8_t { none, silu };
    Activation activation = Activation::none;
    float scale = 1.0f;
    bool addsResidual = false;
};

// One named parameter of an op call: a single value, or a tuple of values (`values = (a, b)`).
struct OpArgument {
    std::string name;
    std::vector<const Tensor*> values;
    bool isTuple = false;
};

// What a kernel sees of one op call: its parameters (arguments first, then attributes, as the
// program text allows either), the declared output types, and the outputs it must produce.
// Kernels compute output shapes from the actual inputs; declared shapes may hold `?`.
class OpContext {
public:
    OpContext(std::string opType, std::string opName, int opsetVersion,
              std::vector<OpArgument> arguments, std::vector<TensorType> outputTypes);

    const std::string& opType() const { return opType_; }
    const std::string& opName() const { return opName_; }
    int opsetVersion() const { return opsetVersion_; }  // 15, 16, 17, 18 ...

    bool has(std::string_view parameter) const;
    // The parameter's single value; throws a ModelError naming the op and parameter when absent.
    const Tensor& input(std::string_view parameter) const;
    const Tensor* optionalInput(std::string_view parameter) const;
    // A tuple parameter's values (a single value counts as a one-element tuple).
    std::vector<const Tensor*> inputList(std::string_view parameter) const;

    // Convenience reads of constant parameters, with defaults when the parameter is absent.
    int64_t intParam(std::string_view parameter, std::optional<int64_t> fallback = std::nullopt) const;
    float floatParam(std::string_view parameter, std::optional<float> fallback = std::nullopt) const;
    bool boolParam(std::string_view parameter, std::optional<bool> fallback = std::nullopt) const;
    std::string stringParam(std::string_view parameter,
                            std::optional<std::string> fallback = std::nullopt) const;
    std::vector<int64_t> intsParam(std::string_view parameter,
                                   std::optional<std::vector<int64_t>> fallback = std::nullopt) const;

    size_t outputCount() const { return outputTypes_.size(); }
    const TensorType& outputType(size_t index) const { return outputTypes_.at(index); }
    Storage outputStorage(size_t index) const { return storageOf(outputTypes_.at(index).dtype); }
    void setOutput(size_t index, Tensor value);
    Tensor& output(size_t index) { return outputs_.at(index); }
    // Whether output `index` is declared fp16, so its values must be rounded to fp16 precision.
    // A kernel that rounds such an output itself while writing it (a product rounds each block
    // while it is in cache) marks it, and the executor skips its separate pass over it.
    bool roundsToFloat16(size_t index) const { return outputTypes_.at(index).dtype == DType::Float16; }
    void markRoundedToFloat16(size_t index) { roundedToFloat16_.at(index) = true; }
    bool isRoundedToFloat16(size_t index) const { return roundedToFloat16_.at(index); }
    std::vector<Tensor>& outputs() { return outputs_; }

    // The ops folded into this one at load, if any.
    const FusedTail* fusedTail() const { return fusedTail_; }
    void setFusedTail(const FusedTail* tail) { fusedTail_ = tail; }
    // Whether the executor packed this op's fp16 "weight" at load into the layout of the products'
    // panel kernel (only ever where that kernel runs every product of the weight).
    bool hasPackedWeight() const { return hasPackedWeight_; }
    void setPackedWeight(bool isPacked) { hasPackedWeight_ = isPacked; }

    // Throws ModelError(executionFailed) "op \"<type>\" (<name>): <message>".
    [[noreturn]] void fail(const std::string& message) const;

private:
    const OpArgument* find(std::string_view parameter) const;

    std::string opType_;
    std::string opName_;
    int opsetVersion_;
    std::vector<OpArgument> arguments_;
    std::vector<TensorType> outputTypes_;
    std::vector<Tensor> outputs_;
    std::vector<bool> roundedToFloat16_;
    const FusedTail* fusedTail_ = nullptr;
    bool hasPackedWeight_ = false;
};

}  // namespace sonalith::ml
