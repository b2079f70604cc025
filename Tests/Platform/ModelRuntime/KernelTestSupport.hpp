#pragma once

// Runs one kernel from the table on hand-made tensors and compares results, for the
// <Family>KernelsTest files. Each of those files also declares which ops it covers with
// `markTested`, so KernelTableTest can fail for a table row that no test exercises.

#include "Platform/ModelRuntime/Kernels/KernelTable.hpp"
#include "Platform/ModelRuntime/ModelError.hpp"
#include "Platform/ModelRuntime/OpContext.hpp"
#include "Platform/ModelRuntime/Tensor.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>
#include <ostream>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace sonalith::ml::kerneltest {

inline std::set<std::string>& testedOps() {
    static std::set<std::string> ops;
    return ops;
}

// Use at namespace scope: `[[maybe_unused]] const bool tested = markTested({"add", "sub"});`
inline bool markTested(std::initializer_list<const char*> ops) {
    for (const char* op : ops) testedOps().insert(op);
    return true;
}

inline Tensor floats(Shape shape, std::vector<float> values) { return Tensor::fromFloats(std::move(shape), std::move(values)); }
inline Tensor ints(Shape shape, std::vector<int32_t> values) { return Tensor::fromInts(std::move(shape), std::move(values)); }
inline Tensor bools(Shape shape, std::vector<int> values) {
    Tensor tensor = Tensor::zeros(Storage::Bool, std::move(shape));
    if (static_cast<int64_t>(values.size()) != tensor.count()) throw std::invalid_argument("bools: wrong value count");
    for (size_t i = 0; i < values.size(); ++i) tensor.b8()[i] = values[i] != 0 ? 1 : 0;
    return tensor;
}
inline Tensor scalar(float value) { return Tensor::scalarFloat(value); }
inline Tensor scalarInt(int32_t value) { return Tensor::scalarInt(value); }
inline Tensor scalarBool(bool value) { return Tensor::scalarBool(value); }
inline Tensor text(std::string value) { return Tensor::string(std::move(value)); }
// Uniform values in [-1, 1), the same for the same seed.
inline Tensor randomFloats(Shape shape, unsigned seed) {
    std::mt19937 engine(seed);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    Tensor tensor = Tensor::zeros(Storage::Float32, std::move(shape));
    for (int64_t i = 0; i < tensor.count(); ++i) tensor.f32()[i] = uniform(engine);
    return tensor;
}

// One named parameter of a test op call; several values make a tuple.
struct Param {
    std::string name;
    std::vector<Tensor> values;
    bool isTuple = false;
};

inline Param param(std::string name, Tensor value) { return Param{std::move(name), {std::move(value)}, false}; }
inline Param tupleParam(std::string name, std::vector<Tensor> values) {
    return Param{std::move(name), std::move(values), true};
}

// Runs `op` from the kernel table with the given parameters and declared output types
// (shapes unknown, as `?`), returning the outputs. Kernel errors propagate as ModelError.
inline std::vector<Tensor> runOp(const std::string& op, const std::vector<Param>& params,
                                 const std::vector<DType>& outputTypes, int opset = 17,
                                 const std::string& name = "op_0") {
    KernelFn kernel = findKernel(op);
    if (kernel == nullptr) throw std::runtime_error("no kernel for \"" + op + "\"");
    std::vector<OpArgument> arguments;
    for (const Param& p : params) {
        OpArgument argument{p.name, {}, p.isTuple};
        for (const Tensor& value : p.values) argument.values.push_back(&value);
        arguments.push_back(std::move(argument));
    }
    std::vector<TensorType> types;
    for (DType type : outputTypes) types.push_back(TensorType{type, {}});
    OpContext context(op, name, opset, std::move(arguments), std::move(types));
    kernel(context);
    return context.outputs();
}

inline Tensor runOne(const std::string& op, const std::vector<Param>& params, DType outputType, int opset = 17) {
    return runOp(op, params, {outputType}, opset).at(0);
}

// Exact for int32/bool; within `tolerance` (absolute, or relative above 1) for floats, with
// NaN equal to NaN and infinities matched by sign.
inline ::testing::AssertionResult tensorsMatch(const Tensor& actual, const Tensor& expected, float tolerance = 1e-6f) {
    auto shapeText = [](const Shape& shape) {
        std::ostringstream out;
        out << "[";
        for (size_t i = 0; i < shape.size(); ++i) out << (i ? ", " : "") << shape[i];
        out << "]";
        return out.str();
    };
    if (!actual.isValid()) return ::testing::AssertionFailure() << "output was not set";
    if (actual.storage() != expected.storage()) {
        return ::testing::AssertionFailure() << "storage differs: " << static_cast<int>(actual.storage()) << " vs "
                                             << static_cast<int>(expected.storage());
    }
    if (actual.shape() != expected.shape()) {
        return ::testing::AssertionFailure() << "shape " << shapeText(actual.shape()) << " differs from expected "
                                             << shapeText(expected.shape());
    }
    for (int64_t i = 0; i < actual.count(); ++i) {
        switch (actual.storage()) {
            case Storage::Float32: {
                float a = actual.f32()[i];
                float e = expected.f32()[i];
                bool same = (std::isnan(a) && std::isnan(e)) || a == e ||
                            std::fabs(a - e) <= tolerance * std::max(1.0f, std::fabs(e));
                if (!same) return ::testing::AssertionFailure() << "element " << i << ": " << a << " != expected " << e;
                break;
            }
            case Storage::Int32:
                if (actual.i32()[i] != expected.i32()[i]) {
                    return ::testing::AssertionFailure()
                           << "element " << i << ": " << actual.i32()[i] << " != expected " << expected.i32()[i];
                }
                break;
            case Storage::Bool:
                if (actual.b8()[i] != expected.b8()[i]) {
                    return ::testing::AssertionFailure() << "element " << i << ": " << int(actual.b8()[i])
                                                         << " != expected " << int(expected.b8()[i]);
                }
                break;
            case Storage::String:
                if (actual.str() != expected.str()) return ::testing::AssertionFailure() << "string differs";
                break;
        }
    }
    return ::testing::AssertionSuccess();
}

// The whole message of the ModelError that running `op` throws, or "" when it succeeds.
inline std::string errorOf(const std::string& op, const std::vector<Param>& params,
                           const std::vector<DType>& outputTypes, int opset = 17) {
    try {
        runOp(op, params, outputTypes, opset);
    } catch (const ModelError& error) {
        return error.what();
    }
    return "";
}

inline DType declaredTypeFor(const Tensor& value) {
    switch (value.storage()) {
        case Storage::Int32: return DType::Int32;
        case Storage::Bool: return DType::Bool;
        case Storage::String: return DType::String;
        default: return DType::Float32;
    }
}

// One row of a family's value table: run `op` on `params`, expect `expected` (output types
// follow the expected values' storage unless `outputTypes` says otherwise).
struct KernelCase {
    const char* name;
    std::string op;
    std::vector<Param> params;
    std::vector<Tensor> expected;
    int opset = 17;
    float tolerance = 1e-6f;
    std::vector<DType> outputTypes = {};
};

inline void expectCase(const KernelCase& c) {
    std::vector<DType> types = c.outputTypes;
    if (types.empty()) {
        for (const Tensor& value : c.expected) types.push_back(declaredTypeFor(value));
    }
    std::vector<Tensor> outputs = runOp(c.op, c.params, types, c.opset);
    ASSERT_EQ(outputs.size(), c.expected.size());
    for (size_t i = 0; i < outputs.size(); ++i) {
        EXPECT_TRUE(tensorsMatch(outputs[i], c.expected[i], c.tolerance)) << "output " << i;
    }
}

// One row of a family's error table: running `op` must throw exactly `message`.
struct ErrorCase {
    const char* name;
    std::string op;
    std::vector<Param> params;
    std::vector<DType> outputTypes;
    std::string message;
    int opset = 17;
};

inline void expectError(const ErrorCase& c) {
    EXPECT_EQ(errorOf(c.op, c.params, c.outputTypes, c.opset), c.message);
}

// Test listings show a case by its name rather than as raw bytes.
inline void PrintTo(const KernelCase& c, std::ostream* out) { *out << c.op << " " << c.name; }
inline void PrintTo(const ErrorCase& c, std::ostream* out) { *out << c.op << " " << c.name; }

template <typename Case>
std::string caseName(const ::testing::TestParamInfo<Case>& info) {
    return info.param.name;
}

}  // namespace sonalith::ml::kerneltest
