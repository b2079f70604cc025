list(APPEND SONALITH_TTS_TEST_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/G2P/Mandarin/MandarinSyllableTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/G2P/Mandarin/MandarinNumberNormalizerTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/G2P/Mandarin/MandarinPinyinDictTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/G2P/Mandarin/MandarinJiebaHmmTest.cpp
)
