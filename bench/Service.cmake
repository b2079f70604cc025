sonalith_add_benchmark(service_overhead_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ServiceOverheadBench.cpp
  LIBS kest_speech_service)
