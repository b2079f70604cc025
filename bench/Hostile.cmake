# Ceilings of hostile model bundles and request lines: time and peak memory per case.
if(TARGET sonalith_testsupport_models AND TARGET kest_speech_service)
  sonalith_add_benchmark(hostile_load_bench
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/HostileLoadBench.cpp
    LIBS sonalith_modelruntime sonalith_testsupport_models kest_speech_service)
endif()
