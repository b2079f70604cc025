# kokorosay: text or phonemes to a WAV file with the Kokoro synthesiser. Its --write-set writes the
# tiny Kokoro set, which comes from the test-support library: a build without that library has a
# kokorosay that says so when asked to write one.
if(TARGET sonalith_kokoro)
  add_executable(kokorosay ${CMAKE_CURRENT_SOURCE_DIR}/kokorosay/main.cpp)
  target_link_libraries(kokorosay PRIVATE sonalith_tools_common sonalith_kokoro)
  if(TARGET sonalith_testsupport_kokoro)
    target_link_libraries(kokorosay PRIVATE sonalith_testsupport_kokoro)
    target_compile_definitions(kokorosay PRIVATE SONALITH_TOOL_WRITES_TINY_SET=1)
  endif()
endif()
