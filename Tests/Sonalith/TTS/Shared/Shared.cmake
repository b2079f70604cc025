list(APPEND SONALITH_TTS_TEST_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/AudioPostProcessorTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/EnglishTextNormalizerTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/LexiconAssetCacheTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/PhonemeChunkerTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/TextPatternTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/TTSErrorTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/TtsCacheDirectoryTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/TtsComputeUnitPresetTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/VoiceNameTest.cpp
)
list(APPEND SONALITH_TTS_TEST_LIBS sonalith_testsupport_models nlohmann_json::nlohmann_json Threads::Threads)
