# Decode-step matrix-vector products, part of the op kernels' benchmark (bench/Kernels.cmake).
if(TARGET KernelBench)
  target_sources(KernelBench PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/KernelBenchMatrixVector.cpp)
endif()
