# Streaming diarization: real-size random-weight segmentation and embedding models per stage on
# one chunk, and ten minutes of synthetic speech end to end.
if(TARGET sonalith_testsupport_diarizer AND TARGET sonalith_testsupport_offline_diarizer AND TARGET sonalith_diarizer_streaming)
  sonalith_add_benchmark(DiarizerBench
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/DiarizerBench.cpp ${CMAKE_CURRENT_SOURCE_DIR}/RealSizeDiarizerModels.cpp
    LIBS sonalith_diarizer_streaming sonalith_arrays sonalith_testsupport_diarizer sonalith_testsupport_offline_diarizer)
endif()
