# sonalith_mlkernels: executor values (Tensor, fp16 conversions), the op-call context, every op
# kernel and the intra-op thread pool.
# Each op family lives in Kernels/<Family>Kernels.cpp and registers its rows from Kernels/KernelTable.cpp.
set(MLKERNEL_DIR ${CMAKE_CURRENT_SOURCE_DIR}/Kernels)
file(GLOB MLKERNEL_FAMILY_SOURCES CONFIGURE_DEPENDS ${MLKERNEL_DIR}/*Kernels.cpp)
sonalith_add_library(sonalith_mlkernels
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/Float16.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/Tensor.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/FreshPages.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/OpContext.cpp
    ${MLKERNEL_DIR}/KernelTable.cpp
    ${MLKERNEL_DIR}/KernelOperands.cpp
    ${MLKERNEL_DIR}/SoftmaxRow.cpp
    ${MLKERNEL_DIR}/RowNormalization.cpp
    ${MLKERNEL_DIR}/VectorMath.cpp
    ${MLKERNEL_DIR}/VectorMathSse2.cpp
    ${MLKERNEL_DIR}/VectorMathAvx2.cpp
    ${MLKERNEL_DIR}/VectorMathAvx512.cpp
    ${MLKERNEL_DIR}/IntraOpPool.cpp
    ${MLKERNEL_DIR}/MatrixVector.cpp
    ${MLKERNEL_DIR}/ProductEpilogue.cpp
    ${MLKERNEL_FAMILY_SOURCES}
  LIBS sonalith_error sonalith_printable
  PRIVATE_LIBS sonalith_host PkgConfig::OPENBLAS Sonalith::dnnl OpenMP::OpenMP_CXX Threads::Threads)
# The kernels' plain loops are written to vectorise: -O3 turns that on with GCC 12 at every
# build type, and -fno-math-errno lets sqrt become one instruction. Neither reorders float
# arithmetic, so results stay bit-identical to -O2 (no -ffast-math: NaN and inf must survive).
target_compile_options(sonalith_mlkernels PRIVATE -O3 -fno-math-errno)
# The exponential family is built once per instruction set and picked by the processor at run
# time. No contraction into fused multiply-adds, so every set gives the same bits.
set_source_files_properties(${MLKERNEL_DIR}/VectorMathSse2.cpp PROPERTIES COMPILE_OPTIONS "-ffp-contract=off")
set_source_files_properties(${MLKERNEL_DIR}/VectorMathAvx2.cpp PROPERTIES COMPILE_OPTIONS "-mavx2;-ffp-contract=off")
set_source_files_properties(${MLKERNEL_DIR}/VectorMathAvx512.cpp PROPERTIES COMPILE_OPTIONS "-mavx512f;-ffp-contract=off")
# Layer normalisation is built for several instruction sets in one file (target attributes),
# all without contraction, so every copy gives the same bits.
set_source_files_properties(${MLKERNEL_DIR}/RowNormalization.cpp PROPERTIES COMPILE_OPTIONS "-ffp-contract=off")
