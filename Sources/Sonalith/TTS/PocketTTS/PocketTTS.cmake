# sonalith_pockettts: the Pocket TTS synthesiser. Its precision and placement types are
# header-only, since the catalogue names its model files by them. Tokenizer: the SentencePiece
# reader; Assets: the constants loader and the resource downloader; Pipeline: the model store,
# text preparation, key-value cache, Mimi decoding, flow decoding, streams, sessions, the
# stateful engine and voice cloning.
sonalith_add_library(sonalith_pockettts
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/PocketTtsLanguage.cpp
    ${CMAKE_CURRENT_LIST_DIR}/PocketTTSError.cpp
    ${CMAKE_CURRENT_LIST_DIR}/PocketTtsManager.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Assets/PocketTtsConstantsLoader.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Assets/PocketTtsResourceDownloader.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Assets/PocketTtsSafetensors.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Pipeline/PocketTtsArrays.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Pipeline/PocketTtsFrameStream.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Pipeline/PocketTtsKVCache.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Pipeline/PocketTtsLayerKeys.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Pipeline/PocketTtsMimiDecoder.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Pipeline/PocketTtsMimiFrames.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Pipeline/PocketTtsModelStore.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Pipeline/PocketTtsSession.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Pipeline/PocketTtsSessionBuilder.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Pipeline/PocketTtsStateEngine.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Pipeline/PocketTtsStepInputs.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Pipeline/PocketTtsStreamingGenerator.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Pipeline/PocketTtsSynthesizer.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Pipeline/PocketTtsPipelineSupport.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Pipeline/PocketTtsTextPreparation.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Pipeline/PocketTtsVoiceCloner.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Pipeline/SeededRNG.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Tokenizer/SentencePieceProto.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Tokenizer/SentencePieceTokenizer.cpp
  LIBS sonalith_tts sonalith_catalogue sonalith_download sonalith_modelruntime sonalith_arrays sonalith_audio
  PRIVATE_LIBS nlohmann_json::nlohmann_json
)
