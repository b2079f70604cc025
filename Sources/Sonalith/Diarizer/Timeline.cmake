# sonalith_diarizer_timeline: the end-to-end diarizers' timeline (records, speakers, segment
# detection) and their common interface.
sonalith_add_library(sonalith_diarizer_timeline
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/DiarizerTimelineError.cpp
    ${CMAKE_CURRENT_LIST_DIR}/DiarizerTimelineConfig.cpp
    ${CMAKE_CURRENT_LIST_DIR}/DiarizerSegment.cpp
    ${CMAKE_CURRENT_LIST_DIR}/DiarizerChunkResult.cpp
    ${CMAKE_CURRENT_LIST_DIR}/DiarizerSpeaker.cpp
    ${CMAKE_CURRENT_LIST_DIR}/DiarizerTimeline.cpp
    ${CMAKE_CURRENT_LIST_DIR}/DiarizerTimelineDetection.cpp
  LIBS sonalith_core sonalith_error
)
