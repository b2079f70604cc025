# styletts2say: English text or IPA to a WAV file in the style of a reference recording with the
# StyleTTS2 synthesiser. styletts2set: writes the tiny StyleTTS2 set (needs the test-support library).
if(TARGET sonalith_styletts2)
  add_executable(styletts2say ${CMAKE_CURRENT_SOURCE_DIR}/styletts2say/main.cpp)
  target_link_libraries(styletts2say PRIVATE sonalith_tools_common sonalith_styletts2 sonalith_audio)
endif()
if(TARGET sonalith_testsupport_styletts2)
  add_executable(styletts2set ${CMAKE_CURRENT_SOURCE_DIR}/styletts2set/main.cpp)
  target_link_libraries(styletts2set PRIVATE sonalith_tools_common sonalith_testsupport_styletts2)
endif()
