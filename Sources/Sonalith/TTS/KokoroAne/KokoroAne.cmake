# sonalith_kokoro: the Kokoro synthesiser (constants and errors; Assets: vocabulary and
# downloader; Pipeline: voice packs, compute units, model store, stage chain).
sonalith_add_library(sonalith_kokoro
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/KokoroAneError.cpp
    ${CMAKE_CURRENT_LIST_DIR}/KokoroAneStage.cpp
    ${CMAKE_CURRENT_LIST_DIR}/KokoroAneVariant.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Assets/KokoroAneResourceDownloader.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Assets/KokoroAneVocab.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Pipeline/KokoroAneComputeUnits.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Pipeline/KokoroAneModelStore.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Pipeline/KokoroAneVoicePack.cpp
  LIBS sonalith_tts sonalith_catalogue sonalith_download sonalith_modelruntime
  PRIVATE_LIBS nlohmann_json::nlohmann_json
)
