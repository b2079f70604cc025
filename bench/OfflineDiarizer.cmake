# Offline diarization at real size: ten minutes of two talkers through random-weight segmentation,
# filter-bank, embedding and PLDA models of the real shapes, end to end.
if(TARGET sonalith_testsupport_offline_diarizer AND TARGET sonalith_diarizer_offline_pipeline)
  sonalith_add_benchmark(OfflineDiarizerBench
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/OfflineDiarizerBench.cpp ${CMAKE_CURRENT_SOURCE_DIR}/RealSizeDiarizerModels.cpp
    LIBS sonalith_diarizer_offline_pipeline sonalith_download sonalith_testsupport_offline_diarizer sonalith_testsupport_diarizer)
endif()
