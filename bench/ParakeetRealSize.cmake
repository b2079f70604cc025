# The real-sized Parakeet v3 set through AsrManager: 15 s clip latency, 20 minutes real-time
# factor and peak memory, on one core and on every core.
if(TARGET sonalith_testsupport_parakeet AND TARGET sonalith_asr)
  sonalith_add_benchmark(ParakeetRealSizeBench
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/ParakeetRealSizeBench.cpp
    LIBS sonalith_asr sonalith_testsupport_parakeet sonalith_host)
endif()
