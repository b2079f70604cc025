# Offline diarization mathematics on a synthetic one-hour recording, and the linkage routine
# against a plain full-matrix reference.
if(TARGET sonalith_diarizer_offline)
  sonalith_add_benchmark(OfflineClusteringBench
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/OfflineClusteringBench.cpp
    LIBS sonalith_diarizer_offline sonalith_fastcluster sonalith_dsp)
endif()
