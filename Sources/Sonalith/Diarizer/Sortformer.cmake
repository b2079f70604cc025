# sonalith_diarizer_sortformer: the streaming and offline Sortformer diarizers, their model sets,
# the streaming state update and speaker enrolment.
sonalith_add_library(sonalith_diarizer_sortformer
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/Sortformer/SortformerError.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Sortformer/SortformerConfigValidation.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Sortformer/SortformerStreamingState.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Sortformer/SortformerFeatureLoader.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Sortformer/SortformerStateUpdater.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Sortformer/SortformerCacheCompression.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Sortformer/SortformerModelFiles.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Sortformer/SortformerModels.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Sortformer/SortformerDiarizer.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Sortformer/SortformerDiarizerStreaming.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Sortformer/SortformerDiarizerComplete.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Sortformer/SortformerEnrollment.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Sortformer/Offline/OfflineSortformerConfig.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Sortformer/Offline/OfflineSortformerModels.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Sortformer/Offline/OfflineSortformerDiarizer.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Sortformer/Offline/SortformerSpeakerStitcher.cpp
  LIBS sonalith_diarizer_timeline sonalith_catalogue sonalith_modelruntime sonalith_download sonalith_core
  PRIVATE_LIBS sonalith_arrays sonalith_audio sonalith_modelconfig sonalith_host
)
