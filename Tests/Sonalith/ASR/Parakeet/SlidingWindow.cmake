# The sliding-window recogniser: settings, window schedule, the recogniser on tiny generated
# Parakeet sets, and its session.
sonalith_add_test(SlidingWindowAsrTests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/SlidingWindow/SlidingWindowAsrConfigTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/SlidingWindow/SlidingWindowScheduleTest.cpp
  LIBS sonalith_sliding_window
)
