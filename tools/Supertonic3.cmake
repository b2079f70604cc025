# supertonicsay: text to a WAV file with the Supertonic-3 synthesiser. supertonicset: writes the
# tiny Supertonic-3 set (needs the test-support library).
if(TARGET sonalith_supertonic3)
  add_executable(supertonicsay ${CMAKE_CURRENT_SOURCE_DIR}/supertonicsay/main.cpp)
  target_link_libraries(supertonicsay PRIVATE sonalith_tools_common sonalith_supertonic3 sonalith_audio)
endif()
if(TARGET sonalith_testsupport_supertonic3)
  add_executable(supertonicset ${CMAKE_CURRENT_SOURCE_DIR}/supertonicset/main.cpp)
  target_link_libraries(supertonicset PRIVATE sonalith_tools_common sonalith_testsupport_supertonic3)
endif()
