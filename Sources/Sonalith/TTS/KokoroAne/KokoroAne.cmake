# sonalith_kokoro: the Kokoro synthesiser (constants, errors and the manager; Assets: vocabulary
# and downloader; Pipeline: voice packs, compute units, model store, stage chain; G2P/English:
# the English phonemizer).
sonalith_add_library(sonalith_kokoro
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/KokoroAneError.cpp
    ${CMAKE_CURRENT_LIST_DIR}/KokoroAneManager.cpp
    ${CMAKE_CURRENT_LIST_DIR}/KokoroAneStage.cpp
    ${CMAKE_CURRENT_LIST_DIR}/KokoroAneVariant.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Assets/KokoroAneResourceDownloader.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Assets/KokoroAneVocab.cpp
    ${CMAKE_CURRENT_LIST_DIR}/G2P/English/KokoroAneEnglishPhonemizer.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Pipeline/KokoroAneArrays.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Pipeline/KokoroAneComputeUnits.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Pipeline/KokoroAneModelStore.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Pipeline/KokoroAneSynthesisResult.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Pipeline/KokoroAneSynthesizer.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Pipeline/KokoroAneVoicePack.cpp
  LIBS sonalith_tts sonalith_tts_g2p sonalith_catalogue sonalith_download sonalith_modelruntime sonalith_arrays sonalith_audio
  PRIVATE_LIBS nlohmann_json::nlohmann_json
)
