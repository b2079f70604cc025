/*
 * Builds one table from op name to kernel, on the first call to kernelTable, by running each
 * family's registration function in turn. findKernel looks a name up in that table.
 */
#include "Platform/ModelRuntime/KernelTable.hpp"

#include "Platform/ModelRuntime/KernelFamilies.hpp"

#include <stdexcept>

namespace sonalith::ml {

void registerKernel(KernelTable& table, const char* opType, KernelFn kernel) {
    // emplace leaves an existing row in place and reports false, so a second registration of the
    // same name throws instead of replacing the first.
    if (!table.emplace(opType, kernel).second) {
        throw std::logic_error(std::string("kernel registered twice: \"") + opType + "\"");
    }
}

const KernelTable& kernelTable() {
    // A static local is initialised once even under concurrent first calls. If a registration
    // throws, the static stays uninitialised, and every later call runs the builder again and
    // throws again.
    static const KernelTable table = [] {
        KernelTable rows;
        registerElementwiseKernels(rows);
        registerUnaryKernels(rows);
        registerActivationKernels(rows);
        registerLinearAlgebraKernels(rows);
        registerConvolutionKernels(rows);
        registerReductionKernels(rows);
        registerNormalizationKernels(rows);
        registerRecurrentKernels(rows);
        registerShapeKernels(rows);
        registerAttentionKernels(rows);
        registerPoolingKernels(rows);
        registerMovementKernels(rows);
        registerSliceKernels(rows);
        registerCompressionKernels(rows);
        registerGatherKernels(rows);
        registerGeneratorKernels(rows);
        registerSortKernels(rows);
        registerRearrangeKernels(rows);
        registerRandomKernels(rows);
        return rows;
    }();
    return table;
}

KernelFn findKernel(const std::string& opType) {
    const KernelTable& table = kernelTable();
    auto row = table.find(opType);
    // An unknown op name yields nullptr rather than throwing, leaving the caller to report it.
    return row == table.end() ? nullptr : row->second;
}

}  // namespace sonalith::ml
