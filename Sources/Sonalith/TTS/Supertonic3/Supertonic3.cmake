# sonalith_supertonic3: the Supertonic-3 synthesiser (constants, errors, configuration, voices,
# vector-estimator options, voice styles and the manager; Assets: the downloader;
# Pipeline/Preprocess: chunker and text encoder; Pipeline/Synthesize: arrays, latent sampler,
# model store and the stage chain).
sonalith_add_library(sonalith_supertonic3
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/Supertonic3Config.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Supertonic3Constants.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Supertonic3Error.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Supertonic3VectorEstimator.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Supertonic3Voice.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Supertonic3VoiceStyle.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Pipeline/Preprocess/Supertonic3TextChunker.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Pipeline/Preprocess/Supertonic3UnicodeProcessor.cpp
  LIBS sonalith_tts sonalith_arrays sonalith_catalogue sonalith_download sonalith_modelruntime
  PRIVATE_LIBS sonalith_audio nlohmann_json::nlohmann_json
)
target_sources(sonalith_supertonic3 PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/Supertonic3Manager.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Assets/Supertonic3ResourceDownloader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Pipeline/Synthesize/Supertonic3LatentSampler.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Pipeline/Synthesize/Supertonic3ModelStore.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Pipeline/Synthesize/Supertonic3MultiArray.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Pipeline/Synthesize/Supertonic3Synthesizer.cpp
)
