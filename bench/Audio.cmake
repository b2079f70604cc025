# Audio front end: log-mel throughput and file conversion throughput, in audio seconds per wall second.
sonalith_add_benchmark(sonalith_audio_bench
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/AudioBenchMain.cpp
    ${CMAKE_CURRENT_LIST_DIR}/AudioConversionBench.cpp
    ${CMAKE_CURRENT_LIST_DIR}/MelSpectrogramBench.cpp
  LIBS sonalith_audio sonalith_dsp
)
