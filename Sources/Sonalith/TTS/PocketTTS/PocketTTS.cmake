# sonalith_pockettts: the Pocket TTS synthesiser. Its precision and placement types are
# header-only, since the catalogue names its model files by them. Tokenizer: the SentencePiece
# reader; Assets: the constants loader and the resource downloader; Pipeline: everything that
# runs the models.
sonalith_add_library(sonalith_pockettts
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/PocketTtsLanguage.cpp
    ${CMAKE_CURRENT_LIST_DIR}/PocketTTSError.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Assets/PocketTtsConstantsLoader.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Assets/PocketTtsSafetensors.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Pipeline/PocketTtsLayerKeys.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Tokenizer/SentencePieceProto.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Tokenizer/SentencePieceTokenizer.cpp
  LIBS sonalith_tts sonalith_modelruntime
  PRIVATE_LIBS nlohmann_json::nlohmann_json
)
