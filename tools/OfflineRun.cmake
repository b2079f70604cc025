# offlinerun: an audio file through the Cohere, Paraformer or SenseVoice recogniser; writes their
# tiny sets and a demo recording too (needs the test-support library).
if(TARGET sonalith_testsupport_offline AND TARGET sonalith_cohere AND TARGET sonalith_paraformer AND TARGET sonalith_sensevoice)
  add_executable(offlinerun ${CMAKE_CURRENT_SOURCE_DIR}/offlinerun/main.cpp)
  target_link_libraries(offlinerun PRIVATE sonalith_tools_common sonalith_cohere sonalith_paraformer sonalith_sensevoice sonalith_audio
    sonalith_testsupport_offline sonalith_testsupport_files)
endif()
