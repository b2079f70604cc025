# The Mandarin text front end's tests (G2P/Mandarin), in the one speech-synthesis test program.
list(APPEND SONALITH_TTS_TEST_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/G2P/Mandarin/MandarinSyllableTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/G2P/Mandarin/MandarinNumberNormalizerTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/G2P/Mandarin/MandarinPinyinDictTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/G2P/Mandarin/MandarinJiebaHmmTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/G2P/Mandarin/MandarinCustomLexiconTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/G2P/Mandarin/MandarinPolyphoneCatalogTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/G2P/Mandarin/MandarinZhuyinSyllableTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/G2P/Mandarin/MandarinBertTokenizerTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/G2P/Mandarin/MandarinG2pwModelTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/G2P/Mandarin/MandarinG2PTest.cpp
)
