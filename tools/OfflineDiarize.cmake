# offlinediarize: who spoke when in a whole audio file, with the offline diarizer; writes the tiny
# offline set and a demo recording too (needs the test-support library).
if(TARGET sonalith_testsupport_offline_diarizer AND TARGET sonalith_diarizer_offline_pipeline)
  add_executable(offlinediarize ${CMAKE_CURRENT_SOURCE_DIR}/offlinediarize/main.cpp)
  target_link_libraries(offlinediarize PRIVATE sonalith_tools_common sonalith_diarizer_offline_pipeline sonalith_download sonalith_audio
    sonalith_testsupport_offline_diarizer)
endif()
