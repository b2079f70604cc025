list(APPEND SONALITH_TTS_TEST_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/Supertonic3ConfigTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Supertonic3ErrorTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Supertonic3LatentSamplerTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Supertonic3ManagerTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Supertonic3ModelStoreTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Supertonic3ResourceDownloaderTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Supertonic3SynthesizerTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Supertonic3TextChunkerTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Supertonic3UnicodeProcessorTest.cpp
)
list(APPEND SONALITH_TTS_TEST_LIBS sonalith_supertonic3 sonalith_testsupport_supertonic3 sonalith_testsupport_registry)
