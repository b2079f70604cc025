# Paraformer and SenseVoice on real-size random-weight sets, against bare predictions (a timing
# program).
if(TARGET sonalith_paraformer AND TARGET sonalith_sensevoice AND TARGET sonalith_testsupport_offline)
  sonalith_add_benchmark(OfflineAsrBench
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/OfflineAsrBench.cpp ${CMAKE_CURRENT_SOURCE_DIR}/RealSizeOfflineAsrModels.cpp
    LIBS sonalith_paraformer sonalith_sensevoice sonalith_testsupport_offline)
endif()
