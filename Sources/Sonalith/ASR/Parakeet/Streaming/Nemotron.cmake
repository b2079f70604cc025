# The English Nemotron cache-aware streaming recogniser (Nemotron/); its chunk sizes, metadata
# and mel extractor are shared with the multilingual recogniser.
target_sources(sonalith_streaming PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/Nemotron/NemotronChunkSize.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Nemotron/NemotronStreamingConfig.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Nemotron/NemotronMetadataFit.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Nemotron/NemotronMelExtractor.cpp)
target_sources(sonalith_streaming PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/Nemotron/StreamingNemotronAsrManager.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Nemotron/StreamingNemotronPipeline.cpp)
