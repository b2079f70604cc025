// The exponential family 16 lanes wide, for AVX-512F; the build compiles this file alone
// for that set, and VectorMath calls it only on a processor that has it.
#include "Platform/ModelRuntime/Kernels/VectorMathSets.hpp"

#include <cmath>
#include <cstdint>

namespace sonalith::ml::kernels {
namespace {
#include "Platform/ModelRuntime/Kernels/VectorMathLanes.hpp"
}  // namespace

const VectorRowFunctions avx512Rows{shiftedExpLanes<16>, sigmoidLanesRow<16>, siluLanesRow<16>};

}  // namespace sonalith::ml::kernels
