# vadrun: speech probabilities, segments and stream events of an audio file; writes the tiny
# bundle too (needs the test-support library).
if(TARGET sonalith_testsupport_vad AND TARGET sonalith_vad)
  add_executable(vadrun ${CMAKE_CURRENT_SOURCE_DIR}/vadrun/main.cpp)
  target_link_libraries(vadrun PRIVATE sonalith_tools_common sonalith_vad sonalith_audio sonalith_testsupport_vad)
endif()
