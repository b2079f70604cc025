# Loading a real-sized int8 conformer stack: seconds per load and memory resident after it.
if(TARGET sonalith_testsupport_models)
  sonalith_add_benchmark(Int8LoadBench
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/Int8LoadBench.cpp
    LIBS sonalith_modelruntime sonalith_testsupport_models)
endif()
