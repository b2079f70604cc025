# styletts2say: English text or IPA to a WAV file in the style of a reference recording with the
# StyleTTS2 synthesiser. Its --write-set writes the tiny StyleTTS2 set, which comes from the
# test-support library: a build without that library has a styletts2say that says so when asked
# to write one.
if(TARGET sonalith_styletts2)
  add_executable(styletts2say ${CMAKE_CURRENT_SOURCE_DIR}/styletts2say/main.cpp)
  target_link_libraries(styletts2say PRIVATE sonalith_tools_common sonalith_styletts2 sonalith_audio)
  if(TARGET sonalith_testsupport_styletts2)
    target_link_libraries(styletts2say PRIVATE sonalith_testsupport_styletts2)
    target_compile_definitions(styletts2say PRIVATE SONALITH_TOOL_WRITES_TINY_SET=1)
  endif()
endif()
