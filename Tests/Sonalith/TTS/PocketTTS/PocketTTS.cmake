# PocketTtsTypesTest.cpp is compiled with the core tests, beside the catalogue that uses its types.
list(APPEND SONALITH_TTS_TEST_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/PocketTtsLanguageTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/PocketTTSErrorTest.cpp
)
list(APPEND SONALITH_TTS_TEST_LIBS sonalith_pockettts)
list(APPEND SONALITH_TTS_TEST_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/PocketTtsConstantsLoaderTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/PocketTtsLayerKeysTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SentencePieceTokenizerTest.cpp
)
list(APPEND SONALITH_TTS_TEST_LIBS sonalith_testsupport_pockettts)
list(APPEND SONALITH_TTS_TEST_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/PocketTtsEndToEndTest.cpp
)
list(APPEND SONALITH_TTS_TEST_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/PocketTtsResourceDownloaderTest.cpp
)
list(APPEND SONALITH_TTS_TEST_LIBS sonalith_testsupport_registry)
list(APPEND SONALITH_TTS_TEST_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/PocketTtsManagerTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/PocketTtsModelStoreTest.cpp
)
list(APPEND SONALITH_TTS_TEST_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/PocketTtsStepInputsTest.cpp
)
list(APPEND SONALITH_TTS_TEST_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/PocketTtsKVCacheTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/PocketTtsMimiFramesTest.cpp
)
list(APPEND SONALITH_TTS_TEST_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/PocketTtsSessionTest.cpp
)
list(APPEND SONALITH_TTS_TEST_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/PocketTtsStateEngineTest.cpp
)
list(APPEND SONALITH_TTS_TEST_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/PocketTtsVoiceClonerTest.cpp
)
list(APPEND SONALITH_TTS_TEST_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/PocketTtsTextPreparationTest.cpp
)
