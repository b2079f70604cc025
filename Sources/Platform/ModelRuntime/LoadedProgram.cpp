/*
 * Turns one parsed function into the steps of a LoadedProgram. Parameters become input slots or
 * states, and each op becomes a Step whose arguments point at earlier slots or load-time
 * constants. Constexpr ops with only constant arguments are run at load. Ops with no kernel are
 * gathered and reported in a single error. Builder's name maps and slot types are shared by every
 * step it adds. Ops are handled in source order, so an op can only read names defined above it,
 * and the load-time passes run before release planning.
 */
#include "Platform/ModelRuntime/LoadedProgram.hpp"

#include "Platform/ModelRuntime/ArrayConversion.hpp"
#include "Platform/ModelRuntime/Float16.hpp"
#include "Platform/ModelRuntime/ModelError.hpp"
#include "Platform/ModelRuntime/WeightCache.hpp"

#include <algorithm>
#include <charconv>
#include <climits>
#include <optional>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

namespace sonalith::ml {
namespace {

// "ios17" -> 17. None for any other spelling, or a number too long to mean an opset.
std::optional<int> opsetNumber(const std::string& opset) {
    // With "ios17", first points at '1' and from_chars reads 17 up to last. "ios" alone (first ==
    // last), "ios17a" (end != last), "ios0" and "ios1000" all give none.
    if (!opset.starts_with("ios")) return std::nullopt;
    const char* first = opset.data() + 3;
    const char* last = opset.data() + opset.size();
    int number = 0;
    const auto [end, error] = std::from_chars(first, last, number);
    if (error != std::errc() || end != last || first == last || number < 1 || number > 999) return std::nullopt;
    return number;
}

std::string quotedList(const std::vector<std::string>& names) {
    std::string text;
    // {"a", "b"} gives "a", "b" with each name in double quotes, the kind of list used in the
    // unsupported-ops error.
    for (size_t i = 0; i < names.size(); ++i) text += (i ? ", \"" : "\"") + names[i] + "\"";
    return text;
}

// rfind from position 0 can only match at the start, so this is a prefix test.
bool isConstexpr(const std::string& opType) { return opType.rfind("constexpr_", 0) == 0; }

// Ops whose every output element is a copy of an input element (or a zero): fed only values that
// fp16 holds exactly, their outputs need no rounding to fp16.
bool copiesElements(const std::string& opType) {
    // Built once on first call and shared by later calls.
    static const std::unordered_set<std::string> ops{
        "reshape", "reshape_like", "squeeze", "expand_dims", "flatten2d", "transpose", "reverse", "reverse_sequence",
        "slice_by_index", "slice_by_size", "slice_update", "crop", "concat", "stack", "split", "tile", "pad",
        "pixel_shuffle", "pixel_unshuffle", "depth_to_space", "space_to_depth", "upsample_nearest_neighbor",
        "resize_nearest_neighbor", "sliding_windows", "gather", "gather_along_axis", "gather_nd", "identity", "relu"};
    return ops.contains(opType);
}

// Small fp32 constants (a pad value, a scalar) are checked element by element; larger ones are
// weights, which count as exact only when kept as stored fp16.
constexpr int64_t maxCheckedConstant = 64;

bool holdsHalfValues(const Tensor& constant) {
    // Constants not stored as fp32, or stored fp32 that still carry their fp16 data, count as
    // exact without looking at elements.
    if (constant.storage() != Storage::Float32 || constant.f16() != nullptr) return true;
    if (constant.count() > maxCheckedConstant) return false;
    for (int64_t i = 0; i < constant.count(); ++i) {
        const float value = constant.f32()[i];
        // NaN fails value == value and is skipped, since a NaN would never compare equal after the
        // round trip. 0.5f survives the round trip; 0.1f comes back as 0.0999755859375 and makes
        // the constant inexact.
        if (value == value && float16ToFloat(floatToFloat16(value)) != value) return false;
    }
    return true;
}

}  // namespace

// Turns the syntax tree of one function into steps; see LoadedProgram.
class LoadedProgram::Builder {
public:
    Builder(LoadedProgram& program, const MilFunction& function, WeightCache& weights, const std::string& errorPrefix,
            const std::string& sourceName)
        : program_(program), function_(function), weights_(weights), errorPrefix_(errorPrefix), sourceName_(sourceName) {}

    // parameters are bound before any op so that ops can read them. Results are bound only after
    // every op has defined its outputs.
    void build() {
        program_.functionName_ = function_.name;
        const auto opset = opsetNumber(function_.opset);
        // fail never returns, so *opset below always has a value.
        if (!opset) fail(function_.line, "unknown opset \"" + function_.opset + "\" (expected \"ios\" and a number)");
        program_.opsetVersion_ = *opset;
        bindParameters();
        std::vector<std::string> missing;
        for (const MilOperation& operation : function_.operations) {
            addOperation(operation, missing);
        }
        // Every unsupported op type is named in this single error rather than stopping at the
        // first.
        if (!missing.empty()) {
            throw ModelError(ModelError::Kind::unsupported, errorPrefix_ + ": " +
                                                                (missing.size() == 1 ? "op not supported: " : "ops not supported: ") +
                                                                quotedList(missing));
        }
        bindResults();
        // These passes fold, pack and widen steps. planReleases comes last because it records step
        // indices into the final steps_.
        program_.fuseProductTails();
        program_.packPanelWeights();
        program_.widenConvolutionWeights();
        planReleases();
    }

private:
    [[noreturn]] void fail(int line, const std::string& problem, ModelError::Kind kind = ModelError::Kind::malformed) const {
        // Messages read "prefix: source:line: problem". The kind defaults to malformed, while
        // unsupported features pass Kind::unsupported.
        throw ModelError(kind, errorPrefix_ + ": " + sourceName_ + ":" + std::to_string(line) + ": " + problem);
    }

    int newSlot(DType type) {
        // The new slot's number equals its index in slotTypes_, because both grow together here.
        slotTypes_.push_back(type);
        return program_.slotCount_++;
    }

    // Every float value the step reads is one fp16 holds exactly: a value declared fp16 (op
    // outputs declared so are rounded, inputs and states declared so are read rounded) or a
    // constant that holds only such values.
    bool readsHalfValuesOnly(const Step& step) const {
        for (const Argument& argument : step.arguments) {
            for (const ValueRef& ref : argument.values) {
                // A constant is checked by its values. A slot counts as exact if it is declared
                // fp16, or if its type is not stored as fp32 at all, such as integers.
                const bool isHalf = ref.constant ? holdsHalfValues(*ref.constant)
                                                 : slotTypes_[static_cast<size_t>(ref.slot)] == DType::Float16 ||
                                                       storageOf(slotTypes_[static_cast<size_t>(ref.slot)]) != Storage::Float32;
                if (!isHalf) return false;
            }
        }
        return true;
    }

    void define(const std::string& name, ValueRef ref, int line) {
        // Values and states share one namespace, so a name may not be both.
        if (values_.contains(name) || states_.contains(name)) fail(line, "\"" + name + "\" is defined twice");
        values_.emplace(name, ref);
    }

    // constants_ is a deque, so growing it does not move earlier elements and the raw pointers in
    // ValueRefs stay valid.
    const Tensor* addConstant(Tensor value) { return &program_.constants_.emplace_back(std::move(value)); }

    void bindParameters() {
        for (const MilTypedName& parameter : function_.parameters) {
            if (parameter.type.kind == MilType::Kind::state) {
                // at(0) throws if the state type lists no wrapped element.
                const MilType& wrapped = parameter.type.elements.at(0);
                if (!wrapped.isTensor()) fail(function_.line, "state \"" + parameter.name + "\" does not wrap a tensor");
                if (values_.contains(parameter.name) || states_.contains(parameter.name)) {
                    fail(function_.line, "\"" + parameter.name + "\" is defined twice");
                }
                // Records the state's index into program_.states_; stateArgument later looks it up
                // by name.
                states_.emplace(parameter.name, static_cast<int>(program_.states_.size()));
                program_.states_.push_back({parameter.name, {wrapped.dtype, wrapped.shape}});
                continue;
            }
            if (!parameter.type.isTensor()) {
                fail(function_.line, "input \"" + parameter.name + "\" has type " + toString(parameter.type) +
                                         ", which is not supported", ModelError::Kind::unsupported);
            }
            // Each input gets a per-call slot, and inputSlots_ keeps it in parameter order
            // alongside inputs_.
            const int slot = newSlot(parameter.type.dtype);
            define(parameter.name, {slot, nullptr}, function_.line);
            program_.inputs_.push_back({parameter.name, {parameter.type.dtype, parameter.type.shape},
                                        parameter.type.dtype == DType::String});
            program_.inputSlots_.push_back(slot);
        }
    }

    const Tensor* constantOf(const MilValue& value) {
        if (!value.type.isTensor()) return nullptr;
        if (value.blob) {
            // Weights stored in a blob come from the weight cache. A cached tensor whose shape
            // differs from the declared one is stored reshaped to the declared shape.
            const Tensor& cached = weights_.tensor(*value.blob, value.type, value.line, sourceName_);
            return addConstant(cached.shape() == value.type.shape ? cached : cached.reshaped(value.type.shape));
        }
        return addConstant(value.immediate);
    }

    ValueRef resolve(const MilArgumentItem& item, const MilOperation& operation) {
        if (item.value) {
            const Tensor* constant = constantOf(*item.value);
            if (!constant) fail(operation.line, "op \"" + operation.opType + "\" has an argument of unsupported type " +
                                                    toString(item.value->type), ModelError::Kind::unsupported);
            // Slot -1 marks the reference as a constant.
            return {-1, constant};
        }
        const auto found = values_.find(item.name);
        if (found == values_.end()) {
            fail(operation.line, "op \"" + operation.opType + "\" reads \"" + item.name + "\", which is not defined before it");
        }
        return found->second;
    }

    int stateArgument(const MilOperation& operation) {
        for (const MilArgument& argument : operation.arguments) {
            if (argument.name != "input") continue;
            // The "input" must be a single named item that names a declared state. Anything else
            // falls through to the error.
            if (argument.items.size() == 1 && !argument.items[0].value) {
                const auto found = states_.find(argument.items[0].name);
                if (found != states_.end()) return found->second;
            }
        }
        fail(operation.line, "op \"" + operation.opType + "\" needs a state as its \"input\"");
    }

    std::vector<Argument> arguments(const MilOperation& operation, bool skipStateInput) {
        std::vector<Argument> list;
        for (const MilArgument& argument : operation.arguments) {
            // For state ops the state travels in stateIndex, so its "input" argument is not bound
            // as a value.
            if (skipStateInput && argument.name == "input") continue;
            Argument bound{argument.name, {}, argument.isTuple};
            for (const MilArgumentItem& item : argument.items) bound.values.push_back(resolve(item, operation));
            list.push_back(std::move(bound));
        }
        // Parameters may also be spelled as attributes (constexpr ops before iOS18); arguments win.
        for (const MilAttribute& attribute : operation.attributes) {
            // The "name" attribute and non-tensor attributes never become arguments. Attributes
            // are appended after all real arguments.
            if (attribute.name == "name" || !attribute.value.type.isTensor()) continue;
            list.push_back({attribute.name, {{-1, constantOf(attribute.value)}}, false});
        }
        return list;
    }

    std::vector<TensorType> outputTypes(const MilOperation& operation) {
        std::vector<TensorType> types;
        for (const MilTypedName& output : operation.outputs) {
            if (!output.type.isTensor()) {
                fail(operation.line, "output \"" + output.name + "\" of op \"" + operation.opType + "\" has type " +
                                         toString(output.type) + ", which is not supported", ModelError::Kind::unsupported);
            }
            types.push_back({output.type.dtype, output.type.shape});
        }
        return types;
    }

    void addConst(const MilOperation& operation) {
        const MilValue* value = operation.attribute("val");
        if (!value) fail(operation.line, "const op has no \"val\" attribute");
        if (operation.outputs.size() != 1) fail(operation.line, "const op must have one output");
        const Tensor* constant = constantOf(*value);
        if (!constant) fail(operation.line, "const of type " + toString(value->type) + " is not supported", ModelError::Kind::unsupported);
        define(operation.outputs[0].name, {-1, constant}, operation.line);
    }

    void addOperation(const MilOperation& operation, std::vector<std::string>& missing) {
        if (operation.opType == "const") {
            addConst(operation);
            return;
        }
        Step step;
        step.opType = operation.opType;
        step.opName = operation.debugName();
        step.line = operation.line;
        step.outputTypes = outputTypes(operation);
        if (operation.opType == "read_state" || operation.opType == "write_state") {
            // State ops get no kernel; they are told apart by kind.
            step.kind = operation.opType == "read_state" ? OpKind::readState : OpKind::writeState;
            step.stateIndex = stateArgument(operation);
            step.arguments = arguments(operation, true);
            if (step.kind == OpKind::readState && step.outputTypes.size() != 1) fail(operation.line, "read_state must have one output");
            if (step.kind == OpKind::writeState && (step.arguments.empty() || step.arguments[0].name != "data")) {
                fail(operation.line, "write_state needs a \"data\" argument");
            }
        } else {
            step.kernel = findKernel(operation.opType);
            if (!step.kernel) {
                // Each op type appears once in the list however often it occurs.
                if (std::find(missing.begin(), missing.end(), operation.opType) == missing.end()) missing.push_back(operation.opType);
                // Define the outputs anyway, so that later ops still resolve and every missing op gets listed.
                for (const MilTypedName& output : operation.outputs) {
                    define(output.name, {newSlot(output.type.dtype), nullptr}, operation.line);
                }
                return;
            }
            step.arguments = arguments(operation, false);
            if (!missing.empty()) return;  // the load fails anyway; do not evaluate anything more
            // A constexpr op with any per-call argument is not evaluated here and becomes an
            // ordinary step.
            if (isConstexpr(operation.opType) && evaluateNow(step, operation)) return;
            // Only element-copying ops fed exact fp16 values are marked, since copying cannot
            // create a value that needs rounding.
            step.keepsHalfValues = copiesElements(step.opType) && readsHalfValuesOnly(step);
        }
        for (const MilTypedName& output : operation.outputs) {
            // Each output gets a fresh slot in declaration order, matching outputTypes by index.
            const int slot = newSlot(output.type.dtype);
            step.outputSlots.push_back(slot);
            define(output.name, {slot, nullptr}, operation.line);
        }
        program_.steps_.push_back(std::move(step));
    }

    // Decompression ops read only constants: run them once here and keep their results.
    bool evaluateNow(const Step& step, const MilOperation& operation) {
        std::vector<OpArgument> bound;
        for (const Argument& argument : step.arguments) {
            OpArgument op{argument.name, {}, argument.isTuple};
            for (const ValueRef& ref : argument.values) {
                // A slot argument cannot be known at load, so the op is left for run time.
                if (!ref.constant) return false;
                op.values.push_back(ref.constant);
            }
            bound.push_back(std::move(op));
        }
        OpContext context(step.opType, step.opName, program_.opsetVersion_, std::move(bound), step.outputTypes);
        try {
            // Runs with the opset version read in build; a kernel's ModelError is rethrown with
            // this op's line attached.
            step.kernel(context);
        } catch (const ModelError& error) {
            fail(operation.line, error.what());
        }
        for (size_t i = 0; i < operation.outputs.size(); ++i) {
            Tensor value = context.output(i);
            if (!value.isValid()) fail(operation.line, "op \"" + step.opType + "\" produced no value for output " + std::to_string(i));
            // An fp16-declared output computed in fp32 is rounded to fp16 values in a clone of the
            // output before it is stored as a constant.
            if (step.outputTypes[i].dtype == DType::Float16 && value.storage() == Storage::Float32) {
                value = value.clone();
                roundToFloat16({value.f32(), static_cast<size_t>(value.count())});
            }
            define(operation.outputs[i].name, {-1, addConstant(std::move(value))}, operation.line);
        }
        return true;
    }

    void bindResults() {
        // Types are collected once up front, rather than searched again for each result.
        const auto types = declaredTypes();
        for (const std::string& name : function_.results) {
            const auto found = values_.find(name);
            if (found == values_.end()) fail(function_.line, "function \"" + function_.name + "\" returns \"" + name + "\", which is not defined");
            program_.outputNames_.push_back(name);
            // A result may be a constant ref (slot -1) as well as a slot.
            program_.outputRefs_.push_back(found->second);
            const auto type = types.find(name);
            program_.outputTypes_.push_back(type == types.end() ? TensorType{} : type->second);
        }
    }

    // The declared type of every parameter and op output, by name (the first declaration wins).
    std::unordered_map<std::string, TensorType> declaredTypes() const {
        std::unordered_map<std::string, TensorType> types;
        for (const MilTypedName& parameter : function_.parameters) {
            types.try_emplace(parameter.name, TensorType{parameter.type.dtype, parameter.type.shape});
        }
        for (const MilOperation& operation : function_.operations) {
            for (const MilTypedName& output : operation.outputs) {
                types.try_emplace(output.name, TensorType{output.type.dtype, output.type.shape});
            }
        }
        return types;
    }

    void planReleases() {
        // One entry per slot, holding the index of the last step that reads it; -1 means no step
        // reads it yet.
        std::vector<int> lastReader(static_cast<size_t>(program_.slotCount_), -1);
        auto& steps = program_.steps_;
        for (size_t i = 0; i < steps.size(); ++i) {
            for (const Argument& argument : steps[i].arguments) {
                for (const ValueRef& ref : argument.values) {
                    // Later steps overwrite earlier ones, so the highest reading index is what
                    // remains. A slot read by steps 1 and 4 ends at 4.
                    if (ref.slot >= 0) lastReader[static_cast<size_t>(ref.slot)] = static_cast<int>(i);
                }
            }
            // A value nobody reads is dropped right after the step that made it.
            for (int slot : steps[i].outputSlots) {
                // A slot made at step 2 and never read gets 2 and is freed right after that step.
                if (lastReader[static_cast<size_t>(slot)] < 0) lastReader[static_cast<size_t>(slot)] = static_cast<int>(i);
            }
        }
        for (const ValueRef& ref : program_.outputRefs_) {
            // INT_MAX keeps function results alive to the end; the loop below gives them to no
            // step.
            if (ref.slot >= 0) lastReader[static_cast<size_t>(ref.slot)] = INT_MAX;
        }
        for (size_t slot = 0; slot < lastReader.size(); ++slot) {
            const int step = lastReader[slot];
            // Each slot is listed by exactly one step, the last one that reads it, so it is
            // released once.
            if (step >= 0 && step != INT_MAX) steps[static_cast<size_t>(step)].releasedSlots.push_back(static_cast<int>(slot));
        }
    }

    LoadedProgram& program_;
    const MilFunction& function_;
    WeightCache& weights_;
    // These reference members are only used while build runs inside the LoadedProgram constructor,
    // and they point at that constructor's arguments.
    const std::string& errorPrefix_;
    const std::string& sourceName_;
    // Maps each defined name to its slot or constant; define rejects duplicates.
    std::unordered_map<std::string, ValueRef> values_;
    std::unordered_map<std::string, int> states_;
    std::vector<DType> slotTypes_;  // the declared type of each value slot
};

LoadedProgram::LoadedProgram(const MilFunction& function, WeightCache& weights, const std::string& errorPrefix,
                             const std::string& sourceName) {
    // All work happens in build; any load problem leaves the constructor as a ModelError.
    Builder(*this, function, weights, errorPrefix, sourceName).build();
}

}  // namespace sonalith::ml
