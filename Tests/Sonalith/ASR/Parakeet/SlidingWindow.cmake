# The sliding-window recogniser: settings, window schedule, the recogniser on tiny generated
# Parakeet sets, and its session.
sonalith_add_test(SlidingWindowAsrTests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/SlidingWindow/SlidingWindowAsrConfigTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/SlidingWindow/SlidingWindowScheduleTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/SlidingWindow/SlidingWindowTestSupport.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Streaming/StreamingTestSupport.cpp
    ${CMAKE_CURRENT_LIST_DIR}/SlidingWindow/SlidingWindowAsrManagerTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/SlidingWindow/SlidingWindowAsrSessionTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/SlidingWindow/SlidingWindowVocabularyBoostingTest.cpp
  LIBS sonalith_sliding_window sonalith_testsupport_parakeet sonalith_testsupport_streaming
       sonalith_testsupport_registry sonalith_testsupport_ctc
)
target_link_libraries(SlidingWindowAsrTests PRIVATE nlohmann_json::nlohmann_json)
