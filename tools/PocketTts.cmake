# pocketsay: text to a WAV file with the Pocket TTS synthesiser, frame by frame. Its --write-set
# writes the tiny Pocket TTS pack, which comes from the test-support library: a build without that
# library has a pocketsay that says so when asked to write one.
if(TARGET sonalith_pockettts)
  add_executable(pocketsay ${CMAKE_CURRENT_SOURCE_DIR}/pocketsay/main.cpp)
  target_link_libraries(pocketsay PRIVATE sonalith_tools_common sonalith_pockettts)
  if(TARGET sonalith_testsupport_pockettts)
    target_link_libraries(pocketsay PRIVATE sonalith_testsupport_pockettts)
    target_compile_definitions(pocketsay PRIVATE SONALITH_TOOL_WRITES_TINY_SET=1)
  endif()
endif()
