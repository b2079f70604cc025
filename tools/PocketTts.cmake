# pocketsay: text to a WAV file with the Pocket TTS synthesiser, frame by frame. pocketset: writes
# the tiny Pocket TTS pack (needs the test-support library).
if(TARGET sonalith_pockettts)
  add_executable(pocketsay ${CMAKE_CURRENT_SOURCE_DIR}/pocketsay/main.cpp)
  target_link_libraries(pocketsay PRIVATE sonalith_tools_common sonalith_pockettts)
endif()
if(TARGET sonalith_testsupport_pockettts)
  add_executable(pocketset ${CMAKE_CURRENT_SOURCE_DIR}/pocketset/main.cpp)
  target_link_libraries(pocketset PRIVATE sonalith_tools_common sonalith_testsupport_pockettts)
endif()
