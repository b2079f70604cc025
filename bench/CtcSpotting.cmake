# Keyword spotting with a CTC mel and encoder pair of the real sizes (random weights).
if(TARGET sonalith_testsupport_models AND TARGET sonalith_custom_vocabulary)
  sonalith_add_benchmark(CtcSpottingBench
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/CtcSpottingBench.cpp
    LIBS sonalith_custom_vocabulary sonalith_testsupport_models)
endif()
