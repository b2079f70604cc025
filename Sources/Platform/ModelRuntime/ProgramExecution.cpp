// LoadedProgram::run: one prediction over a prepared function.
#include "Platform/ModelRuntime/ArrayConversion.hpp"
#include "Platform/ModelRuntime/LoadedProgram.hpp"
#include "Platform/ModelRuntime/ModelError.hpp"

#include <cstring>

namespace sonalith::ml {
namespace {

// As shapeText, with "?" for a flexible (negative) dim.
std::string declaredShapeText(const std::vector<int64_t>& shape) {
    // Example: {1, -1, 80} gives "[1, ?, 80]", and an empty shape gives "[]".
    std::string text = "[";
    for (size_t i = 0; i < shape.size(); ++i) {
        text += (i ? ", " : "") + (shape[i] < 0 ? std::string("?") : std::to_string(shape[i]));
    }
    return text + "]";
}

// Marked noreturn so callers such as scalarInput's default case need no return after it.
[[noreturn]] void invalidInput(const std::string& message) { throw ModelError(ModelError::Kind::invalidInput, message); }

// Half-open byte span; the strict comparisons mean spans that only touch do not overlap, and the
// empty {nullptr, nullptr} span overlaps nothing.
struct ByteRange {
    const uint8_t* begin;
    const uint8_t* end;
    bool overlaps(const ByteRange& other) const { return begin < other.end && other.begin < end; }
};

// Views may have negative strides, so the lowest element need not sit at the data pointer.
ByteRange rangeOf(const MultiArray& array) {
    // An empty array gets the empty span, so it never counts as aliasing anything.
    if (array.count() == 0) return {nullptr, nullptr};
    int64_t lowest = 0;
    int64_t highest = 0;
    for (size_t i = 0; i < array.shape().size(); ++i) {
        // Strides are in elements. Example: shape [2, 3] with strides [3, -1] gives reaches 3 and
        // -2, so the span runs from 2 elements below the data pointer to the end of the element 3
        // above it.
        const int64_t reach = (array.shape()[i] - 1) * array.strides()[i];
        (reach < 0 ? lowest : highest) += reach;
    }
    const auto size = static_cast<int64_t>(elementSize(array.dataType()));
    const auto* base = static_cast<const uint8_t*>(array.dataPointer());
    // The +1 takes in the whole last element, not just its first byte.
    return {base + lowest * size, base + (highest + 1) * size};
}

ByteRange rangeOf(const Tensor& tensor) {
    // String and invalid tensors hold no element bytes to compare, so they get the empty span.
    if (tensor.storage() == Storage::String || !tensor.isValid()) return {nullptr, nullptr};
    if (const uint16_t* half = tensor.f16()) {
        // Asking for its floats would widen a stored fp16 weight; its own bytes are the range.
        const auto* begin = reinterpret_cast<const uint8_t*>(half);
        return {begin, begin + static_cast<size_t>(tensor.count()) * sizeof(uint16_t)};
    }
    const uint8_t* begin = tensor.storage() == Storage::Float32 ? reinterpret_cast<const uint8_t*>(tensor.f32())
                           : tensor.storage() == Storage::Int32 ? reinterpret_cast<const uint8_t*>(tensor.i32())
                                                                : tensor.b8();
    // For a byte-stored Int32 constant, i32() yields its widened int32 copy, so 4 bytes per
    // element still fits what was measured.
    const size_t size = tensor.storage() == Storage::Bool ? 1 : 4;
    return {begin, begin + static_cast<size_t>(tensor.count()) * size};
}

// Enumerated shapes are joined by " | ". Ranges show as lower...upper, a negative upper as open.
// Example: ranges (1,1), (1,512), (1,-1) give "[1, 1...512, 1...]".
std::string allowedShapes(const ShapeConstraint& constraint) {
    if (constraint.kind == ShapeConstraint::Kind::enumerated) {
        std::string text;
        for (size_t i = 0; i < constraint.enumeratedShapes.size(); ++i) {
            text += (i ? " | " : "") + declaredShapeText(constraint.enumeratedShapes[i]);
        }
        return text;
    }
    std::string text = "[";
    for (size_t i = 0; i < constraint.sizeRanges.size(); ++i) {
        const auto [lower, upper] = constraint.sizeRanges[i];
        text += (i ? ", " : "") + std::to_string(lower);
        if (upper != lower) text += "..." + (upper < 0 ? std::string() : std::to_string(upper));
    }
    return text + "]";
}

// A flexible input's program signature may hold only its default shape; then the described
// shape constraint decides.
void checkShape(const FeatureDescription& description, const TensorType& declared, const std::vector<int64_t>& shape) {
    const ShapeConstraint& constraint = description.shapeConstraint;
    // For a flexible input only the rank is checked against the signature; the constraint, given
    // the described shape, decides the dims.
    if (constraint.kind != ShapeConstraint::Kind::fixed) {
        if (shape.size() != declared.shape.size() || !constraint.allows(shape, description.shape)) {
            invalidInput("input \"" + description.name + "\" has shape " + shapeText(shape) + ", expected " + allowedShapes(constraint));
        }
        return;
    }
    // A negative declared dim accepts any size. Example: declared [1, -1] accepts [1, 37] but
    // refuses [2, 37] and [1, 37, 1].
    bool matches = shape.size() == declared.shape.size();
    for (size_t i = 0; matches && i < shape.size(); ++i) {
        matches = declared.shape[i] < 0 || declared.shape[i] == shape[i];
    }
    if (!matches) invalidInput("input \"" + description.name + "\" has shape " + shapeText(shape) + ", expected " + shapeText(declared.shape));
}

Tensor scalarInput(const FeatureValue& value, const LoadedProgram::Input& input) {
    // Only a rank-0 input takes a plain number; any declared dims need a MultiArray.
    if (!input.type.shape.empty()) {
        invalidInput("input \"" + input.name + "\" is " + toString(value.type()) + ", expected MultiArray");
    }
    switch (value.type()) {
    // Numbers follow the declared dtype's storage: an int-stored input takes the value truncated
    // toward zero, so 2.7 becomes 2.
    case FeatureType::int64:
        return storageOf(input.type.dtype) == Storage::Float32 ? Tensor::scalarFloat(static_cast<float>(value.int64Value()))
                                                               : Tensor::scalarInt(static_cast<int32_t>(value.int64Value()));
    case FeatureType::double_:
        return storageOf(input.type.dtype) == Storage::Float32 ? Tensor::scalarFloat(static_cast<float>(value.doubleValue()))
                                                               : Tensor::scalarInt(static_cast<int32_t>(value.doubleValue()));
    default: invalidInput("input \"" + input.name + "\" is " + toString(value.type()) + ", expected a number");
    }
}

// Outputs that share memory with an output backing (an input read in place and handed on, as
// by reshape) become copies, so writing one backing cannot change another output's values.
std::vector<Tensor> detachedFromBackings(std::vector<Tensor> results, const PredictionOptions& options) {
    // Backings that are not valid are skipped here just as collectOutputs skips them.
    std::vector<ByteRange> backingRanges;
    for (const auto& [name, backing] : options.outputBackings) {
        if (backing.isValid()) backingRanges.push_back(rangeOf(backing));
    }
    for (Tensor& result : results) {
        const ByteRange range = rangeOf(result);
        bool overlaps = false;
        // One overlap with any backing is enough; the clone gets its own fresh buffer.
        for (const ByteRange& backing : backingRanges) overlaps = overlaps || backing.overlaps(range);
        if (overlaps) result = result.clone();
    }
    return results;
}

}  // namespace

DictionaryFeatureProvider LoadedProgram::run(const FeatureProvider& features, State* state,
                                             const PredictionOptions& options, const ModelDescription& description) const {
    // readState and writeState steps use `state` without a null check, so a stateful function is
    // refused up front.
    if (!states_.empty() && state == nullptr) {
        invalidInput("model function \"" + functionName_ + "\" is stateful: pass the State made by makeState()");
    }
    // One slot per value in the program; each starts as an invalid Tensor until an input or step
    // fills it.
    std::vector<Tensor> values(static_cast<size_t>(slotCount_));
    for (size_t i = 0; i < inputs_.size(); ++i) {
        const Input& input = inputs_[i];
        const std::optional<FeatureValue> value = features.featureValue(input.name);
        // A missing input throws before any step runs, so no state buffer is touched.
        if (!value) invalidInput("missing input feature \"" + input.name + "\"");
        // inputSlots_ is indexed in step with inputs_.
        Tensor& slot = values[static_cast<size_t>(inputSlots_[i])];
        if (input.isString) {
            if (value->type() != FeatureType::string) invalidInput("input \"" + input.name + "\" is " + toString(value->type()) + ", expected String");
            slot = Tensor::string(value->stringValue());
            continue;
        }
        const MultiArray* array = value->multiArrayValue();
        if (!array) {
            slot = scalarInput(*value, input);
            continue;
        }
        // The model description's inputs are indexed by the same position i as inputs_.
        checkShape(description.inputs.at(i), input.type, array->shape());
        // The caller's memory is read in place even where an output backing overlaps it (a
        // cache that is its own backing): no op writes an input, and the outputs that still
        // read it are detached before any backing is written.
        slot = tensorFromArray(*array, input.type.dtype, true);
    }

    // Each bound argument holds pointers, either to a shared constant or into `values`.
    std::vector<OpArgument> bound;
    for (const Step& step : steps_) {
        bound.clear();
        for (const Argument& argument : step.arguments) {
            OpArgument op{argument.name, {}, argument.isTuple};
            op.values.reserve(argument.values.size());
            for (const ValueRef& ref : argument.values) {
                // `values` is never resized after it is made, so these slot pointers stay valid
                // for the whole step.
                op.values.push_back(ref.constant ? ref.constant : &values[static_cast<size_t>(ref.slot)]);
            }
            bound.push_back(std::move(op));
        }
        switch (step.kind) {
        case OpKind::kernel: runKernel(step, std::move(bound), values); break;
        case OpKind::readState: {
            const StateSlot& declared = states_[static_cast<size_t>(step.stateIndex)];
            // The output slot gets a tensor over the State's buffer as named by the declared
            // state.
            values[static_cast<size_t>(step.outputSlots[0])] = tensorFromArray(state->buffer(declared.name), declared.type.dtype, false);
            break;
        }
        case OpKind::writeState: {
            const StateSlot& declared = states_[static_cast<size_t>(step.stateIndex)];
            // The data to store is the first value of the step's first argument.
            const Tensor& data = *bound[0].values.at(0);
            MultiArray& buffer = state->buffer(declared.name);
            // The shape must match exactly; a mismatch fails the prediction before any byte of the
            // buffer is written.
            if (data.shape() != buffer.shape()) {
                throw ModelError(ModelError::Kind::executionFailed, "op \"write_state\" (" + step.opName + "): data of shape " +
                                                                        shapeText(data.shape()) + " does not fit state \"" +
                                                                        declared.name + "\" of shape " + shapeText(buffer.shape()));
            }
            writeTensorToArray(data, buffer);
            break;
        }
        }
        // `bound` may have been moved into runKernel; clearing returns it to a known empty state
        // for the next step.
        bound.clear();
        // Dropping these tensors releases their storage references, so a buffer whose last owner
        // goes returns to the budget and buffer cache early.
        for (int slot : step.releasedSlots) values[static_cast<size_t>(slot)] = Tensor();
    }
    return collectOutputs(values, options, description);
}

void LoadedProgram::runKernel(const Step& step, std::vector<OpArgument> bound, std::vector<Tensor>& values) const {
    // The context takes ownership of the bound arguments along with the step's declared output
    // types.
    OpContext context(step.opType, step.opName, opsetVersion_, std::move(bound), step.outputTypes);
    if (step.fusedTail) context.setFusedTail(&*step.fusedTail);
    context.setPackedWeight(step.hasPackedWeight);
    try {
        step.kernel(context);
    } catch (const MemoryBudgetError& error) {
        throw MemoryBudgetError("op \"" + step.opType + "\" (" + step.opName + "): " + error.what());
    } catch (const ModelError&) {
        throw;
    } catch (const std::exception& error) {
        throw ModelError(ModelError::Kind::executionFailed, "op \"" + step.opType + "\" (" + step.opName + "): " + error.what());
    }
    for (size_t i = 0; i < step.outputSlots.size(); ++i) {
        Tensor& value = context.output(i);
        // Every declared output must be set by the kernel; an unset one is reported through the
        // context.
        if (!value.isValid()) context.fail("produced no value for output " + std::to_string(i));
        // A float16-declared output held as float32 is rounded to fp16 precision, unless the
        // kernel already rounded it or the step keeps half values.
        if (step.outputTypes[i].dtype == DType::Float16 && value.storage() == Storage::Float32 &&
            !context.isRoundedToFloat16(i) && !step.keepsHalfValues) {
            // A kernel may hand back its input's storage (reshape); that input may be a shared
            // constant or still be read by later steps, so the rounding goes to a copy.
            const ByteRange produced = rangeOf(value);
            // Every argument value is checked, constants included, against the produced span.
            bool aliasesInput = false;
            for (const Argument& argument : step.arguments) {
                for (const ValueRef& ref : argument.values) {
                    const Tensor& input = ref.constant ? *ref.constant : values[static_cast<size_t>(ref.slot)];
                    aliasesInput = aliasesInput || produced.overlaps(rangeOf(input));
                }
            }
            // The copy takes the rounding, so an aliased input keeps its unrounded values.
            if (aliasesInput) value = value.clone();
            roundToFloat16({value.f32(), static_cast<size_t>(value.count())});
        }
        // The output is moved into its slot, replacing whatever the slot held.
        values[static_cast<size_t>(step.outputSlots[i])] = std::move(value);
    }
}

std::vector<Tensor> LoadedProgram::outputValues(const std::vector<Tensor>& values) const {
    std::vector<Tensor> results;
    results.reserve(outputRefs_.size());
    // An output may name a constant directly instead of a slot.
    for (const ValueRef& ref : outputRefs_) results.push_back(ref.constant ? *ref.constant : values[static_cast<size_t>(ref.slot)]);
    return results;
}

DictionaryFeatureProvider LoadedProgram::collectOutputs(std::vector<Tensor>& values, const PredictionOptions& options,
                                                        const ModelDescription& description) const {
    // The results are freed from any storage shared with a backing before any backing is written,
    // so writing one output cannot change another.
    const std::vector<Tensor> results = detachedFromBackings(outputValues(values), options);
    auto valueOf = [&](size_t i) -> const Tensor& { return results[i]; };
    // Every backing is checked before any is written: a backing may be the caller's recurrent
    // state, which must not be left half-updated by a refused prediction.
    for (size_t i = 0; i < outputNames_.size(); ++i) {
        const auto backing = options.outputBackings.find(outputNames_[i]);
        const Tensor& value = valueOf(i);
        // Outputs with no valid backing, and string outputs, are not written to a backing, so they
        // need no check.
        if (backing == options.outputBackings.end() || !backing->second.isValid() || value.storage() == Storage::String) {
            continue;
        }
        // A backing must match the output's shape exactly; there is no reshaping or broadcast.
        if (backing->second.shape() != value.shape()) {
            invalidInput("output backing for \"" + outputNames_[i] + "\" has shape " + shapeText(backing->second.shape()) +
                         ", but the output has shape " + shapeText(value.shape()));
        }
    }
    // Second pass: only reached when every backing has passed its check.
    DictionaryFeatureProvider outputs;
    for (size_t i = 0; i < outputNames_.size(); ++i) {
        const std::string& name = outputNames_[i];
        const Tensor& value = valueOf(i);
        if (value.storage() == Storage::String) {
            outputs.set(name, FeatureValue::string(value.str()));
            continue;
        }
        const auto backing = options.outputBackings.find(name);
        if (backing == options.outputBackings.end() || !backing->second.isValid()) {
            // An output with no backing becomes a new array in the described data type;
            // description.outputs is indexed by the same position as outputNames_.
            outputs.set(name, arrayFromTensor(value, description.outputs.at(i).dataType));
            continue;
        }
        // The backing array is written and then handed back as the output itself.
        MultiArray target = backing->second;
        writeTensorToArray(value, target);
        outputs.set(name, target);
    }
    return outputs;
}

}  // namespace sonalith::ml
