/*
 * Builds the single table from op name to kernel the first time it is asked for, by running each
 * family's registration function into a local map, and then answers lookups from it. Because the
 * table is a function-local static, a duplicate-name `logic_error` escapes from the first
 * `kernelTable` or `findKernel` call, and the next call tries the initialisation again.
 */
#include "Platform/ModelRuntime/Kernels/KernelTable.hpp"

#include "Platform/ModelRuntime/Kernels/KernelFamilies.hpp"

#include <stdexcept>

namespace sonalith::ml {

void registerKernel(KernelTable& table, const char* opType, KernelFn kernel) {
    // `emplace` leaves the first row in place and reports false for a repeated name, which becomes
    // the error.
    if (!table.emplace(opType, kernel).second) {
        throw std::logic_error(std::string("kernel registered twice: \"") + opType + "\"");
    }
}

const KernelTable& kernelTable() {
    static const KernelTable table = [] {
        KernelTable rows;
        registerElementwiseKernels(rows);
        registerUnaryKernels(rows);
        registerActivationKernels(rows);
        registerReductionKernels(rows);
        registerShapeKernels(rows);
        registerMovementKernels(rows);
        registerSliceKernels(rows);
        registerGatherKernels(rows);
        registerGeneratorKernels(rows);
        registerSortKernels(rows);
        registerRearrangeKernels(rows);
        registerRandomKernels(rows);
        registerLinearAlgebraKernels(rows);
        registerConvolutionKernels(rows);
        registerNormalizationKernels(rows);
        registerRecurrentKernels(rows);
        registerAttentionKernels(rows);
        registerPoolingKernels(rows);
        registerCompressionKernels(rows);
        return rows;
    }();
    return table;
}

KernelFn findKernel(const std::string& opType) {
    const KernelTable& table = kernelTable();
    auto row = table.find(opType);
    // Callers must check for nullptr before calling the result.
    return row == table.end() ? nullptr : row->second;
}

}  // namespace sonalith::ml
