# kokorosay: text or phonemes to a WAV file with the Kokoro synthesiser. kokoroset: writes the
# tiny Kokoro set (needs the test-support library).
if(TARGET sonalith_kokoro)
  add_executable(kokorosay ${CMAKE_CURRENT_SOURCE_DIR}/kokorosay/main.cpp)
  target_link_libraries(kokorosay PRIVATE sonalith_tools_common sonalith_kokoro)
endif()
if(TARGET sonalith_testsupport_kokoro)
  add_executable(kokoroset ${CMAKE_CURRENT_SOURCE_DIR}/kokoroset/main.cpp)
  target_link_libraries(kokoroset PRIVATE sonalith_tools_common sonalith_testsupport_kokoro)
endif()
