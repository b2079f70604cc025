#pragma once

#include "Platform/ModelRuntime/FeatureProvider.hpp"
#include "Platform/ModelRuntime/Formats/MilProgram.hpp"
#include "Platform/ModelRuntime/Kernels/KernelTable.hpp"
#include "Platform/ModelRuntime/ModelConfiguration.hpp"
#include "Platform/ModelRuntime/ModelDescription.hpp"
#include "Platform/ModelRuntime/State.hpp"

#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sonalith::ml {

class WeightCache;

// One function of a program, prepared for running: every op's kernel looked up, every
// argument bound to a value slot or a constant, constants (weights widened to fp32,
// constexpr ops already evaluated) held in memory, and the slot of each value released
// after its last reader. Immutable after construction; `run` keeps its values on the stack
// of the calling thread, so any number of threads may run one LoadedProgram at once.
class LoadedProgram {
public:
    // `errorPrefix` starts every load error ("cannot load model \"...\""); `sourceName` names
    // the program file in line-numbered errors.
    LoadedProgram(const MilFunction& function, WeightCache& weights, const std::string& errorPrefix,
                  const std::string& sourceName);

    struct Input {
        std::string name;
        TensorType type;
        bool isString = false;
    };
    struct StateSlot {
        std::string name;
        TensorType type;
    };

    const std::vector<Input>& inputs() const { return inputs_; }
    const std::vector<StateSlot>& states() const { return states_; }
    const std::vector<std::string>& outputNames() const { return outputNames_; }
    const std::vector<TensorType>& outputTypes() const { return outputTypes_; }
    const std::string& functionName() const { return functionName_; }

    // Runs the function. `description` gives the accepted input shapes and the output
    // element types; `state` is required when the function declares states (and is locked
    // by the caller).
    DictionaryFeatureProvider run(const FeatureProvider& features, State* state, const PredictionOptions& options,
                                  const ModelDescription& description) const;

private:
    struct ValueRef {
        int slot = -1;                     // a per-call value
        const Tensor* constant = nullptr;  // or a load-time constant
    };
    struct Argument {
        std::string name;
        std::vector<ValueRef> values;
        bool isTuple = false;
    };
    enum class OpKind { kernel, readState, writeState };
    struct Step {
        OpKind kind = OpKind::kernel;
        KernelFn kernel = nullptr;
        std::string opType;
        std::string opName;
        int line = 0;
        std::vector<Argument> arguments;
        std::vector<TensorType> outputTypes;
        std::vector<int> outputSlots;
        std::vector<int> releasedSlots;  // slots read for the last time by this step
        int stateIndex = -1;
        bool keepsHalfValues = false;  // its fp16-declared outputs are already fp16 values
        std::optional<FusedTail> fusedTail;  // the ops folded into this product op at load
        bool hasPackedWeight = false;        // its fp16 weight is packed for the panel kernel
    };
    struct SlotUse;

    class Builder;
    friend class Builder;

    // Folds the elementwise ops that alone read a linear op's output (an activation, a scale, a
    // residual add) or a float matmul's (an activation, a scale) into that op, so its product
    // applies them while each block is in cache.
    void fuseProductTails();
    bool fuseTail(size_t productIndex, const std::vector<SlotUse>& uses, std::vector<bool>& removed);
    bool foldsStage(const Step& next, int slot, size_t productIndex, const std::vector<SlotUse>& uses, FusedTail& tail,
                    std::optional<ValueRef>& residual) const;
    std::vector<SlotUse> slotUses() const;
    // Packs the fp16 weights of linear ops that always run the panel kernel (see WeightPacking.cpp).
    void packPanelWeights();
    const Tensor* packableWeight(const Step& step) const;
    // Widens the fp16 weights that convolutions read only as fp32 (see WeightWidening.cpp).
    void widenConvolutionWeights() const;
    std::optional<TensorType> declaredType(int slot) const;

    void runKernel(const Step& step, std::vector<OpArgument> bound, std::vector<Tensor>& values) const;
    std::vector<Tensor> outputValues(const std::vector<Tensor>& values) const;
    DictionaryFeatureProvider collectOutputs(std::vector<Tensor>& values, const PredictionOptions& options,
                                             const ModelDescription& description) const;

    std::string functionName_;
    int opsetVersion_ = 0;
    std::deque<Tensor> constants_;
    std::vector<Input> inputs_;
    std::vector<int> inputSlots_;
    std::vector<StateSlot> states_;
    std::vector<Step> steps_;
    std::vector<std::string> outputNames_;
    std::vector<TensorType> outputTypes_;
    std::vector<ValueRef> outputRefs_;
    int slotCount_ = 0;
};

}  // namespace sonalith::ml
