# sonalith_asr: the offline Parakeet recogniser, its model sets and their download and loading.
sonalith_add_library(sonalith_asr
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/AsrModelVersion.cpp
    ${CMAKE_CURRENT_LIST_DIR}/AsrModelsError.cpp
    ${CMAKE_CURRENT_LIST_DIR}/AsrModels.cpp
    ${CMAKE_CURRENT_LIST_DIR}/AsrModelsVocabulary.cpp
    ${CMAKE_CURRENT_LIST_DIR}/AsrModelsLoading.cpp
    ${CMAKE_CURRENT_LIST_DIR}/AsrManager.cpp
    ${CMAKE_CURRENT_LIST_DIR}/AsrManagerInference.cpp
    ${CMAKE_CURRENT_LIST_DIR}/AsrManagerTokens.cpp
  LIBS sonalith_tdt sonalith_asr_types sonalith_download sonalith_catalogue sonalith_audio sonalith_arrays
       sonalith_modelconfig sonalith_core sonalith_modelruntime
  PRIVATE_LIBS nlohmann_json::nlohmann_json
)
