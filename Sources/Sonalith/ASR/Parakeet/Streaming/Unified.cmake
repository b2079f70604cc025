# The unified Parakeet recognisers (../Unified/): settings, windows and features, the RNN-T
# decoder, the streaming recogniser and the offline one, which merges its windows with the
# offline recogniser's chunk merger.
target_sources(sonalith_streaming PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/../Unified/UnifiedStreamingWindower.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../Unified/UnifiedMelExtractor.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../Unified/UnifiedFeatureProviders.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../Unified/UnifiedRnntDecoder.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../Unified/UnifiedLoadedModels.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../Unified/StreamingUnifiedAsrManager.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../Unified/StreamingUnifiedWindow.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../Unified/UnifiedBatchLayout.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../Unified/UnifiedAsrManager.cpp)
target_link_libraries(sonalith_streaming PUBLIC sonalith_asr)
