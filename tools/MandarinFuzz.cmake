# fuzz_mandarin_tables: the Mandarin pinyin dictionary and segmenter table readers, compiled
# into the target for coverage.
set(MANDARIN_G2P_DIR ${PROJECT_SOURCE_DIR}/Sources/Sonalith/TTS/KokoroAne/G2P/Mandarin)
sonalith_add_fuzzer(fuzz_mandarin_tables
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz/MandarinTablesFuzzer.cpp
    ${MANDARIN_G2P_DIR}/MandarinPinyinDict.cpp ${MANDARIN_G2P_DIR}/MandarinJiebaHmmTables.cpp
    ${MANDARIN_G2P_DIR}/MandarinJiebaHmm.cpp
    ${PROJECT_SOURCE_DIR}/Sources/Sonalith/Shared/FileText.cpp
  LIBS sonalith_fuzz_text)
