# sonalith_diarizer_extraction: the streaming diarizer's speaker-embedding step.
sonalith_add_library(sonalith_diarizer_extraction
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/Extraction/EmbeddingExtractor.cpp
  LIBS sonalith_diarizer_base sonalith_arrays sonalith_modelruntime sonalith_core
)
