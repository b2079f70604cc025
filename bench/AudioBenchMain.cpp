#include <benchmark/benchmark.h>

#include "Platform/DSP/MatrixMultiply.hpp"

// The figures are for one core: the matrix library must not spread a product over several.
int main(int argc, char** argv) {
    sonalith::dsp::setMatrixThreadCount(1);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
