// The exponential family 8 lanes wide, for AVX2; the build compiles this file alone
// for that set, and VectorMath calls it only on a processor that has it.
#include "Platform/ModelRuntime/Kernels/VectorMathSets.hpp"

#include <cmath>
#include <cstdint>

namespace sonalith::ml::kernels {
namespace {
#include "Platform/ModelRuntime/Kernels/VectorMathLanes.hpp"
}  // namespace

const VectorRowFunctions avx2Rows{shiftedExpLanes<8>, sigmoidLanesRow<8>, siluLanesRow<8>};

}  // namespace sonalith::ml::kernels
