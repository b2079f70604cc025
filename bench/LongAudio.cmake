# Chunked long-audio transcription: scaling with length and workers, and peak memory, on a tiny
# set and on one with a decoder and joint of the real sizes.
if(TARGET sonalith_testsupport_parakeet AND TARGET sonalith_asr)
  sonalith_add_benchmark(LongAudioBench
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/LongAudioBench.cpp ${CMAKE_CURRENT_SOURCE_DIR}/RealSizeTdtModels.cpp
    LIBS sonalith_asr sonalith_testsupport_parakeet)
endif()
