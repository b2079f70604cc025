// The exponential family 4 lanes wide, for SSE2: the x86-64 baseline every processor here runs.
#include "Platform/ModelRuntime/Kernels/VectorMathSets.hpp"

#include <cmath>
#include <cstdint>

namespace sonalith::ml::kernels {
namespace {
#include "Platform/ModelRuntime/Kernels/VectorMathLanes.hpp"
}  // namespace

const VectorRowFunctions sse2Rows{shiftedExpLanes<4>, sigmoidLanesRow<4>, siluLanesRow<4>};

}  // namespace sonalith::ml::kernels
