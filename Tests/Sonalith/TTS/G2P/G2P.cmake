list(APPEND SONALITH_TTS_TEST_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/G2PModelTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/MultilingualG2PModelTest.cpp
)
list(APPEND SONALITH_TTS_TEST_LIBS sonalith_tts_g2p sonalith_testsupport_kokoro)
