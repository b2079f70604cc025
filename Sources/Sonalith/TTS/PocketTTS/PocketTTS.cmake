# sonalith_pockettts: the Pocket TTS synthesiser. Its precision and placement types are
# header-only, since the catalogue names its model files by them.
sonalith_add_library(sonalith_pockettts
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/PocketTtsLanguage.cpp
    ${CMAKE_CURRENT_LIST_DIR}/PocketTTSError.cpp
  LIBS sonalith_tts
)
