# supertonicsay: text to a WAV file with the Supertonic-3 synthesiser. Its --write-set writes the
# tiny Supertonic-3 set, which comes from the test-support library: a build without that library
# has a supertonicsay that says so when asked to write one.
if(TARGET sonalith_supertonic3)
  add_executable(supertonicsay ${CMAKE_CURRENT_SOURCE_DIR}/supertonicsay/main.cpp)
  target_link_libraries(supertonicsay PRIVATE sonalith_tools_common sonalith_supertonic3 sonalith_audio)
  if(TARGET sonalith_testsupport_supertonic3)
    target_link_libraries(supertonicsay PRIVATE sonalith_testsupport_supertonic3)
    target_compile_definitions(supertonicsay PRIVATE SONALITH_TOOL_WRITES_TINY_SET=1)
  endif()
endif()
