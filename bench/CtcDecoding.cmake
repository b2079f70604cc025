# CTC greedy and beam decoding and ARPA loading.
if(TARGET sonalith_ctc AND TARGET sonalith_testsupport_models)
  sonalith_add_benchmark(CtcDecodingBench
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/CtcDecodingBench.cpp
    LIBS sonalith_ctc sonalith_testsupport_models)
endif()
