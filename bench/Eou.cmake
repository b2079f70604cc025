# End-of-utterance streaming on real-sized random-weight models.
if(TARGET sonalith_testsupport_models AND TARGET sonalith_streaming)
  sonalith_add_benchmark(EouStreamingBench
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/EouStreamingBench.cpp ${CMAKE_CURRENT_SOURCE_DIR}/RealSizeEouModels.cpp
    LIBS sonalith_streaming sonalith_testsupport_models)
endif()
