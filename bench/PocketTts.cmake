# Pocket TTS synthesis: one stream on a random-weight english pack of realistic size, gpu and
# ane-state placements in one run (audio seconds per wall second, time to the first frame).
if(TARGET sonalith_testsupport_pockettts AND TARGET sonalith_pockettts)
  sonalith_add_benchmark(PocketTtsBench
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/PocketTtsBench.cpp ${CMAKE_CURRENT_SOURCE_DIR}/RealSizePocketTtsModels.cpp
    LIBS sonalith_pockettts sonalith_testsupport_pockettts)
endif()
