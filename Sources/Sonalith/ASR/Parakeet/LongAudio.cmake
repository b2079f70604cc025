# Long audio for the offline recogniser: chunk planning, parallel chunk decoding on worker clones,
# chunk merging and dual-decode arbitration, plus the generic Parakeet bundle loader. Part of
# sonalith_asr because the recogniser routes long audio through the chunk processor.
target_sources(sonalith_asr PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/ChunkProcessor.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ChunkProcessorPlanning.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ChunkProcessorMerge.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ChunkProcessorDualDecode.cpp
  ${CMAKE_CURRENT_LIST_DIR}/DualDecodeArbitration.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ParakeetLanguageModels.cpp)
target_link_libraries(sonalith_asr PUBLIC sonalith_concurrency PRIVATE ICU::uc)
