# Parakeet Unified streaming and offline recognisers on real-sized random-weight models, and the
# encoder's products against OpenBLAS sgemm.
if(TARGET sonalith_testsupport_parakeet AND TARGET sonalith_streaming)
  sonalith_add_benchmark(UnifiedStreamingBench
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/UnifiedStreamingBench.cpp ${CMAKE_CURRENT_SOURCE_DIR}/RealSizeUnifiedModels.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/SgemmReference.cpp
    LIBS sonalith_streaming sonalith_testsupport_parakeet PkgConfig::OPENBLAS)
endif()
