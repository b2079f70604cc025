// LoadedProgram::fuseProductTails: the elementwise ops after a linear op, run by its product.
// A linear layer's output is usually read once, by its activation or by the residual add that
// closes the layer; as separate steps each of those passes over the whole output in memory,
// while the product can apply them to each block of its output while the block is in cache.
// A float matmul takes the same stages short of the residual add: attention scales its scores
// by a constant before the softmax.
#include "Platform/ModelRuntime/LoadedProgram.hpp"

#include <algorithm>

namespace sonalith::ml {

// Who reads and who writes one value slot.
struct LoadedProgram::SlotUse {
    int readers = 0;       // how many times steps read it (twice by one step counts twice)
    int reader = -1;       // the step that read it last
    int producer = -1;     // the step that writes it; -1 for an input
    bool isResult = false;  // returned by the function
};

namespace {

bool isFloat(DType type) { return type == DType::Float16 || type == DType::Float32; }

// The operands of the ops a tail folds in.
const std::vector<std::string>& stageArgumentNames() {
    static const std::vector<std::string> names{"x", "y"};
    return names;
}

}  // namespace

std::vector<LoadedProgram::SlotUse> LoadedProgram::slotUses() const {
    std::vector<SlotUse> uses(static_cast<size_t>(slotCount_));
    for (size_t i = 0; i < steps_.size(); ++i) {
        for (const Argument& argument : steps_[i].arguments) {
            for (const ValueRef& ref : argument.values) {
                if (ref.slot < 0) continue;
                ++uses[static_cast<size_t>(ref.slot)].readers;
                uses[static_cast<size_t>(ref.slot)].reader = static_cast<int>(i);
            }
        }
        for (int slot : steps_[i].outputSlots) uses[static_cast<size_t>(slot)].producer = static_cast<int>(i);
    }
    for (const ValueRef& ref : outputRefs_) {
        if (ref.slot >= 0) uses[static_cast<size_t>(ref.slot)].isResult = true;
    }
    return uses;
}

void LoadedProgram::fuseProductTails() {
    const std::vector<SlotUse> uses = slotUses();
    std::vector<bool> removed(steps_.size(), false);
    bool fusedAny = false;
    for (size_t i = 0; i < steps_.size(); ++i) {
        const Step& step = steps_[i];
        const bool isProduct = step.opType == "linear" || (step.opType == "matmul" && isFloat(step.outputTypes[0].dtype));
        if (removed[i] || step.kind != OpKind::kernel || !isProduct || step.outputSlots.size() != 1) continue;
        fusedAny = fuseTail(i, uses, removed) || fusedAny;
    }
    if (!fusedAny) return;
    std::vector<Step> kept;
    kept.reserve(steps_.size());
    for (size_t i = 0; i < steps_.size(); ++i) {
        if (!removed[i]) kept.push_back(std::move(steps_[i]));
    }
    steps_ = std::move(kept);
}

// Folds `next`, which reads the chain's value (`slot`) once, into `tail` when it is a stage the
// product can apply in FusedTail's order: a silu first, a scalar constant factor, and last a
// residual add of a value that exists before the product (`productIndex`) runs.
bool LoadedProgram::foldsStage(const Step& next, int slot, size_t productIndex, const std::vector<SlotUse>& uses,
                               FusedTail& tail, std::optional<ValueRef>& residual) const {
    const Argument* carried = nullptr;
    const Argument* other = nullptr;
    for (const Argument& argument : next.arguments) {
        const auto& names = stageArgumentNames();
        if (std::find(names.begin(), names.end(), argument.name) == names.end() || argument.isTuple || argument.values.size() != 1) {
            return false;
        }
        (argument.values[0].slot == slot ? carried : other) = &argument;
    }
    if (carried == nullptr) return false;
    if (next.opType == "silu" && other == nullptr) {
        if (tail.activation != FusedTail::Activation::none || tail.scale != 1.0f) return false;
        tail.activation = FusedTail::Activation::silu;
        return true;
    }
    if (next.opType == "mul" && other != nullptr && tail.scale == 1.0f) {
        // A scalar constant of no higher rank than the value leaves its shape as it is.
        const Tensor* constant = other->values[0].constant;
        if (constant == nullptr || constant->storage() != Storage::Float32 || constant->count() != 1 ||
            constant->shape().size() > next.outputTypes[0].shape.size()) {
            return false;
        }
        tail.scale = constant->f32()[0];
        return true;
    }
    const bool takesResidual = steps_[productIndex].opType == "linear";
    if (next.opType == "add" && takesResidual && other != nullptr && other->values[0].slot >= 0) {
        if (uses[static_cast<size_t>(other->values[0].slot)].producer >= static_cast<int>(productIndex)) return false;
        tail.addsResidual = true;
        residual = other->values[0];
        return true;
    }
    return false;
}

// Walks the chain of single readers from the product's output while each is a stage the product
// can apply, then hands the chain's end to the product. Every stage keeps the product's element
// type (so one rounding setting covers them all) and rank.
bool LoadedProgram::fuseTail(size_t productIndex, const std::vector<SlotUse>& uses, std::vector<bool>& removed) {
    Step& product = steps_[productIndex];
    FusedTail tail;
    std::optional<ValueRef> residual;
    int slot = product.outputSlots[0];
    std::vector<size_t> stages;
    TensorType endType = product.outputTypes[0];
    while (!tail.addsResidual) {
        const SlotUse& use = uses[static_cast<size_t>(slot)];
        if (use.readers != 1 || use.isResult) break;
        const Step& next = steps_[static_cast<size_t>(use.reader)];
        const bool keepsType = next.kind == OpKind::kernel && next.outputSlots.size() == 1 &&
                               next.outputTypes[0].dtype == product.outputTypes[0].dtype &&
                               next.outputTypes[0].shape.size() == product.outputTypes[0].shape.size();
        if (!keepsType || !foldsStage(next, slot, productIndex, uses, tail, residual)) break;
        stages.push_back(static_cast<size_t>(use.reader));
        slot = next.outputSlots[0];
        endType = next.outputTypes[0];
    }
    if (stages.empty()) return false;
    for (size_t stage : stages) removed[stage] = true;
    product.outputSlots[0] = slot;
    product.outputTypes[0] = endType;
    if (residual) product.arguments.push_back(Argument{"residual", {*residual}, false});
    product.fusedTail = tail;
    return true;
}

}  // namespace sonalith::ml
