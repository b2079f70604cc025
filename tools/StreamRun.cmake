# streamrun: an audio file through a streaming engine or the sliding-window recogniser, printing
# partials, window updates, commits, ends of utterance and the final text; fetches a set only with
# --online; writes each engine's tiny set too (needs the test-support libraries).
if(TARGET sonalith_sliding_window AND TARGET sonalith_asr_shared AND TARGET sonalith_testsupport_streaming
   AND TARGET sonalith_testsupport_parakeet)
  add_executable(streamrun ${CMAKE_CURRENT_SOURCE_DIR}/streamrun/main.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/streamrun/StreamingTinySets.cpp)
  target_link_libraries(streamrun PRIVATE sonalith_tools_common sonalith_tools_fetch sonalith_sliding_window sonalith_streaming sonalith_asr_shared
    sonalith_testsupport_streaming sonalith_testsupport_parakeet)
endif()
