// LoadedProgram::widenConvolutionWeights: the convolutions read their weights only as fp32, so
// the first prediction would widen every fp16 convolution weight on the way (a vocoder's first
// frame some 35 ms later than the next). A program runs every step each prediction, so that
// copy is certain to be made: it is made at load instead, where the first prediction does not
// wait for it. Memory is the same as after that first prediction. Weights the products read
// in place are never widened here: their widened copy may never be needed.
#include "Platform/ModelRuntime/LoadedProgram.hpp"

#include <array>
#include <string_view>

namespace sonalith::ml {

namespace {

// The ops whose kernels read their "weight" only through `f32()`.
constexpr std::array<std::string_view, 2> widenedWeightOps{"conv", "conv_transpose"};

bool readsWeightWidened(std::string_view opType) {
    for (const std::string_view op : widenedWeightOps) {
        if (op == opType) return true;
    }
    return false;
}

}  // namespace

void LoadedProgram::widenConvolutionWeights() const {
    for (const Step& step : steps_) {
        if (step.kind != OpKind::kernel || !readsWeightWidened(step.opType)) continue;
        for (const Argument& argument : step.arguments) {
            if (argument.name != "weight" || argument.isTuple || argument.values.size() != 1) continue;
            const Tensor* weight = argument.values[0].constant;
            if (weight != nullptr && weight->f16() != nullptr) weight->f32();
        }
    }
}

}  // namespace sonalith::ml
