# ctcspot: writes the tiny CTC model set with a demo, spots a vocabulary's terms in an audio file
# (greedy and beam decoding too) and rescores a recogniser's transcript against a vocabulary
# (needs the test-support library for the set writer).
if(TARGET sonalith_testsupport_ctc AND TARGET sonalith_custom_vocabulary AND TARGET sonalith_ctc)
  add_executable(ctcspot ${CMAKE_CURRENT_SOURCE_DIR}/ctcspot/main.cpp ${CMAKE_CURRENT_SOURCE_DIR}/ctcspot/TranscriptTimings.cpp)
  target_link_libraries(ctcspot PRIVATE sonalith_tools_common sonalith_custom_vocabulary sonalith_ctc sonalith_audio
    sonalith_testsupport_ctc)
endif()
