# Op kernels: fast loops against the plain loops they replace.
sonalith_add_benchmark(KernelBench
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/KernelBench.cpp ${CMAKE_CURRENT_SOURCE_DIR}/KernelBenchHalfProducts.cpp
  LIBS sonalith_mlkernels)
