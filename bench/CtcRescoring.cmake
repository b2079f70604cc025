# Vocabulary rescoring of one 15 s window against 100 terms.
if(TARGET sonalith_custom_vocabulary AND TARGET sonalith_testsupport_ctc)
  sonalith_add_benchmark(CtcRescoringBench
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/CtcRescoringBench.cpp
    LIBS sonalith_custom_vocabulary sonalith_testsupport_ctc)
endif()
