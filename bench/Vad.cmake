# Voice activity detection: an hour of audio through a random-weight model of realistic size,
# the streaming step on it and on the tiny test bundle, and segmentation of an hour's results.
if(TARGET sonalith_testsupport_vad AND TARGET sonalith_vad)
  sonalith_add_benchmark(VadBench
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/VadBench.cpp ${CMAKE_CURRENT_SOURCE_DIR}/RealSizeVadModel.cpp
    LIBS sonalith_vad sonalith_testsupport_vad)
endif()
