# The end-to-end diarizers' timeline: records, speakers, segment detection and concurrent use.
# Added to the area's one test executable.
if(TARGET SonalithDiarizerTest)
  target_sources(SonalithDiarizerTest PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/DiarizerTimelineRecordsTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/DiarizerSpeakerTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/DiarizerTimelineDetectionTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/DiarizerTimelineTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/DiarizerTimelineConcurrencyTest.cpp)
  target_link_libraries(SonalithDiarizerTest PRIVATE sonalith_diarizer_timeline)
endif()
