# The Mandarin text front end of Kokoro (G2P/Mandarin): syllables and bopomofo, numbers, the
# pinyin dictionary, HMM segmentation, the custom lexicon, the polyphone model and the pipeline.
# Part of sonalith_kokoro, whose model store assembles it.
target_sources(sonalith_kokoro PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/G2P/Mandarin/MandarinBertTokenizer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/G2P/Mandarin/MandarinBopomofoMap.cpp
  ${CMAKE_CURRENT_LIST_DIR}/G2P/Mandarin/MandarinCustomLexicon.cpp
  ${CMAKE_CURRENT_LIST_DIR}/G2P/Mandarin/MandarinErhua.cpp
  ${CMAKE_CURRENT_LIST_DIR}/G2P/Mandarin/MandarinG2P.cpp
  ${CMAKE_CURRENT_LIST_DIR}/G2P/Mandarin/MandarinG2pwModel.cpp
  ${CMAKE_CURRENT_LIST_DIR}/G2P/Mandarin/MandarinJiebaHmm.cpp
  ${CMAKE_CURRENT_LIST_DIR}/G2P/Mandarin/MandarinJiebaHmmTables.cpp
  ${CMAKE_CURRENT_LIST_DIR}/G2P/Mandarin/MandarinNumberNormalizer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/G2P/Mandarin/MandarinPinyinDict.cpp
  ${CMAKE_CURRENT_LIST_DIR}/G2P/Mandarin/MandarinPinyinNormalizer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/G2P/Mandarin/MandarinPolyphoneCatalog.cpp
  ${CMAKE_CURRENT_LIST_DIR}/G2P/Mandarin/MandarinToneSandhi.cpp
  ${CMAKE_CURRENT_LIST_DIR}/G2P/Mandarin/MandarinToneSandhiPOS.cpp
  ${CMAKE_CURRENT_LIST_DIR}/G2P/Mandarin/MandarinZhuyinSyllable.cpp
)
