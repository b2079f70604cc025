# ctcspot: writes the tiny CTC model set and spots a vocabulary's terms in an audio file, with
# greedy and beam decoding (needs the test-support library for the set writer).
if(TARGET sonalith_testsupport_ctc AND TARGET sonalith_custom_vocabulary AND TARGET sonalith_ctc)
  add_executable(ctcspot ${CMAKE_CURRENT_SOURCE_DIR}/ctcspot/main.cpp)
  target_link_libraries(ctcspot PRIVATE sonalith_custom_vocabulary sonalith_ctc sonalith_audio sonalith_testsupport_ctc)
endif()
