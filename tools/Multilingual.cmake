# multilingualrun: an audio file through a multilingual variant folder (partials, text,
# language, timings); multilingualset: writes the tiny variant (needs the test-support library).
add_executable(multilingualrun ${CMAKE_CURRENT_SOURCE_DIR}/multilingualrun/main.cpp)
target_link_libraries(multilingualrun PRIVATE sonalith_tools_common sonalith_streaming_multilingual)
if(TARGET sonalith_testsupport_multilingual)
  add_executable(multilingualset ${CMAKE_CURRENT_SOURCE_DIR}/multilingualset/main.cpp)
  target_link_libraries(multilingualset PRIVATE sonalith_tools_common sonalith_testsupport_multilingual sonalith_audio)
endif()
