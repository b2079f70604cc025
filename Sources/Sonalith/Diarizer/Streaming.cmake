# sonalith_diarizer_streaming: the streaming diarizer's models (found, fetched and loaded through
# the model hub) and its manager, which tracks speakers chunk by chunk.
sonalith_add_library(sonalith_diarizer_streaming
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/Core/DiarizerModels.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Core/DiarizerManager.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Core/DiarizerChunkTracking.cpp
  LIBS sonalith_diarizer_core sonalith_diarizer_clustering sonalith_diarizer_segmentation
       sonalith_diarizer_extraction sonalith_modelruntime sonalith_download sonalith_core
  PRIVATE_LIBS sonalith_catalogue sonalith_modelconfig sonalith_audio
)
