# multilingualrun: an audio file through a multilingual variant folder (partials, text,
# language, timings); writes the tiny variant and a demo clip too (needs the test-support library).
if(TARGET sonalith_testsupport_multilingual)
  add_executable(multilingualrun ${CMAKE_CURRENT_SOURCE_DIR}/multilingualrun/main.cpp)
  target_link_libraries(multilingualrun PRIVATE sonalith_tools_common sonalith_streaming_multilingual
    sonalith_testsupport_multilingual sonalith_audio)
endif()
