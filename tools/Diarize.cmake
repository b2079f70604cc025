# diarize: who spoke when in an audio file, with the streaming diarizer; writes the tiny bundle
# pair and a demo recording too (needs the test-support library).
if(TARGET sonalith_testsupport_diarizer AND TARGET sonalith_diarizer_streaming)
  add_executable(diarize ${CMAKE_CURRENT_SOURCE_DIR}/diarize/main.cpp)
  target_link_libraries(diarize PRIVATE sonalith_tools_common sonalith_diarizer_streaming sonalith_audio sonalith_testsupport_diarizer)
endif()
