# Kokoro synthesis: the seven-stage chain on a random-weight set of realistic size, for a short
# sentence and a full 510-phoneme chunk (real-time factor, first audio, stage shares).
if(TARGET sonalith_testsupport_kokoro AND TARGET sonalith_kokoro)
  sonalith_add_benchmark(KokoroBench
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/KokoroChainBench.cpp ${CMAKE_CURRENT_SOURCE_DIR}/RealSizeKokoroModels.cpp
    LIBS sonalith_kokoro sonalith_testsupport_kokoro)
endif()
