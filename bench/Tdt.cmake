# TDT greedy decoding of one window with decoder and joint bundles of the real sizes.
if(TARGET sonalith_testsupport_parakeet AND TARGET sonalith_tdt)
  sonalith_add_benchmark(TdtDecodingBench
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/TdtDecodingBench.cpp ${CMAKE_CURRENT_SOURCE_DIR}/RealSizeTdtModels.cpp
    LIBS sonalith_tdt sonalith_testsupport_parakeet)
endif()
