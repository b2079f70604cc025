# The English Nemotron streaming recogniser on real-sized random-weight sets: real-time factor of
# the 2240 ms and 1120 ms chunks, and the encoder's products against OpenBLAS sgemm (a timing
# program).
if(TARGET sonalith_testsupport_streaming AND TARGET sonalith_streaming)
  sonalith_add_benchmark(NemotronStreamingBench
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/NemotronStreamingBench.cpp ${CMAKE_CURRENT_SOURCE_DIR}/RealSizeNemotronModels.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/RealSizeCacheAwareModels.cpp ${CMAKE_CURRENT_SOURCE_DIR}/SgemmReference.cpp
    LIBS sonalith_streaming sonalith_testsupport_streaming sonalith_host nlohmann_json::nlohmann_json PkgConfig::OPENBLAS)
endif()
