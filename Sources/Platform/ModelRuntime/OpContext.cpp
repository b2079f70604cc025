/*
 * Holds one op call as a kernel sees it and turns lookups of named parameters into checked values.
 * Every read starts at find. optionalInput and inputList check the result as a single value or a
 * list, and the typed param readers build on input or optionalInput. Each failure goes through
 * fail, which prefixes the op's type and name and throws executionFailed. Outputs are a fixed set
 * of default tensors, one per declared output type, filled by setOutput.
 */
#include "Platform/ModelRuntime/OpContext.hpp"

#include "Platform/ModelRuntime/ModelError.hpp"

namespace sonalith::ml {

// outputs_ and roundedToFloat16_ are sized from outputTypes_. This works only because outputTypes_
// is declared before them in the class, so it is initialized first.
OpContext::OpContext(std::string opType, std::string opName, int opsetVersion,
                     std::vector<OpArgument> arguments, std::vector<TensorType> outputTypes)
    : opType_(std::move(opType)),
      opName_(std::move(opName)),
      opsetVersion_(opsetVersion),
      arguments_(std::move(arguments)),
      outputTypes_(std::move(outputTypes)),
      outputs_(outputTypes_.size()),
      roundedToFloat16_(outputTypes_.size(), false) {}

const OpArgument* OpContext::find(std::string_view parameter) const {
    // A linear scan: with duplicate names, the first argument wins.
    for (const OpArgument& argument : arguments_) {
        if (argument.name == parameter) return &argument;
    }
    return nullptr;
}

bool OpContext::has(std::string_view parameter) const {
    return find(parameter) != nullptr;
}

const Tensor& OpContext::input(std::string_view parameter) const {
    const Tensor* value = optionalInput(parameter);
    if (value == nullptr) fail("missing required parameter \"" + std::string(parameter) + "\"");
    return *value;
}

const Tensor* OpContext::optionalInput(std::string_view parameter) const {
    const OpArgument* argument = find(parameter);
    if (argument == nullptr) return nullptr;
    // A present parameter must hold exactly one non-null value. A tuple, even a tuple of one
    // value, is an error rather than being treated as absent.
    if (argument->values.size() != 1 || argument->isTuple) {
        fail("parameter \"" + std::string(parameter) + "\" must be a single value, not a tuple of " +
             std::to_string(argument->values.size()));
    }
    if (argument->values.front() == nullptr) {
        fail("parameter \"" + std::string(parameter) + "\" has no value");
    }
    return argument->values.front();
}

std::vector<const Tensor*> OpContext::inputList(std::string_view parameter) const {
    const OpArgument* argument = find(parameter);
    if (argument == nullptr) fail("missing required parameter \"" + std::string(parameter) + "\"");
    // A single non-tuple value comes back as a one-element list, and any null entry fails the
    // whole list.
    for (const Tensor* value : argument->values) {
        if (value == nullptr) fail("parameter \"" + std::string(parameter) + "\" has no value");
    }
    return argument->values;
}


int64_t OpContext::intParam(std::string_view parameter, std::optional<int64_t> fallback) const {
    // With a fallback, an absent parameter yields the fallback, but a present malformed one still
    // throws. Without a fallback, input throws on absence.
    const Tensor* value = fallback ? optionalInput(parameter) : &input(parameter);
    if (value == nullptr) return *fallback;
    if (value->storage() == Storage::String || value->count() != 1) {
        fail("parameter \"" + std::string(parameter) + "\" must be a single integer");
    }
    // A ModelError from the tensor's conversion is rethrown through fail, so the message gains the
    // op and parameter names.
    try {
        return value->intValue();
    } catch (const ModelError& error) {
        fail("parameter \"" + std::string(parameter) + "\": " + error.what());
    }
}

float OpContext::floatParam(std::string_view parameter, std::optional<float> fallback) const {
    const Tensor* value = fallback ? optionalInput(parameter) : &input(parameter);
    if (value == nullptr) return *fallback;
    if (value->storage() == Storage::String || value->count() != 1) {
        fail("parameter \"" + std::string(parameter) + "\" must be a single number");
    }
    return value->floatValue();
}

bool OpContext::boolParam(std::string_view parameter, std::optional<bool> fallback) const {
    const Tensor* value = fallback ? optionalInput(parameter) : &input(parameter);
    if (value == nullptr) return *fallback;
    if (value->storage() == Storage::String || value->count() != 1) {
        fail("parameter \"" + std::string(parameter) + "\" must be a single bool");
    }
    return value->boolValue();
}

std::string OpContext::stringParam(std::string_view parameter, std::optional<std::string> fallback) const {
    const Tensor* value = fallback ? optionalInput(parameter) : &input(parameter);
    if (value == nullptr) return *fallback;
    if (value->storage() != Storage::String) {
        fail("parameter \"" + std::string(parameter) + "\" must be a string");
    }
    return value->str();
}

std::vector<int64_t> OpContext::intsParam(std::string_view parameter,
                                          std::optional<std::vector<int64_t>> fallback) const {
    const Tensor* value = fallback ? optionalInput(parameter) : &input(parameter);
    if (value == nullptr) return *fallback;
    // Only string storage and rank above 1 are rejected here; anything else is left to intValues.
    if (value->storage() == Storage::String || value->rank() > 1) {
        fail("parameter \"" + std::string(parameter) + "\" must be a list of integers, got shape " +
             shapeText(value->shape()));
    }
    try {
        return value->intValues();
    } catch (const ModelError& error) {
        fail("parameter \"" + std::string(parameter) + "\": " + error.what());
    }
}

void OpContext::setOutput(size_t index, Tensor value) {
    // Only declared outputs can be set.
    if (index >= outputs_.size()) {
        fail("output " + std::to_string(index) + " is not declared (the op declares " +
             std::to_string(outputs_.size()) + ")");
    }
    outputs_[index] = std::move(value);
}

void OpContext::fail(const std::string& message) const {
    // The message reads op "matmul" (name): text. fail is noreturn, which the param readers rely
    // on at the end of their catch blocks.
    throw ModelError(ModelError::Kind::executionFailed,
                     "op \"" + opType_ + "\" (" + opName_ + "): " + message);
}

}  // namespace sonalith::ml
