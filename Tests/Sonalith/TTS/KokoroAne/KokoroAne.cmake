list(APPEND SONALITH_TTS_TEST_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/KokoroAneArraysTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/KokoroAneEnglishPhonemizerTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/KokoroAneErrorTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/KokoroAneManagerTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/KokoroAneMandarinAssemblyTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/KokoroAneModelStoreTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/KokoroAneResourceDownloaderTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/KokoroAneSynthesizerTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/KokoroAneVariantTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/KokoroAneVocabTest.cpp
)
list(APPEND SONALITH_TTS_TEST_LIBS sonalith_kokoro sonalith_testsupport_kokoro sonalith_testsupport_registry)
