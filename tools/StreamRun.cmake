# streamrun: an audio file through a streaming engine or the sliding-window recogniser, printing
# partials, window updates, commits, ends of utterance and the final text.
if(TARGET sonalith_sliding_window AND TARGET sonalith_asr_shared)
  add_executable(streamrun ${CMAKE_CURRENT_SOURCE_DIR}/streamrun/main.cpp)
  target_link_libraries(streamrun PRIVATE sonalith_sliding_window sonalith_streaming sonalith_asr_shared)
endif()
