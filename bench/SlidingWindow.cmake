# The sliding-window recogniser's own cost over 120 s against the same windows decoded directly,
# with a decoder and joint of the real sizes; prints each window's update delay.
if(TARGET sonalith_testsupport_parakeet AND TARGET sonalith_sliding_window)
  sonalith_add_benchmark(SlidingWindowBench
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/SlidingWindowBench.cpp ${CMAKE_CURRENT_SOURCE_DIR}/RealSizeTdtModels.cpp
    LIBS sonalith_sliding_window sonalith_testsupport_parakeet)
endif()
