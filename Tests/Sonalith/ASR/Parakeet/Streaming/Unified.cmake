# The unified recognisers: settings, windows and features, decoder, the streaming and offline
# engines on the tiny unified sets.
target_sources(StreamingAsrTests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/UnifiedTestSets.cpp
  ${CMAKE_CURRENT_LIST_DIR}/UnifiedSettingsTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/UnifiedRnntDecoderTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/StreamingUnifiedAsrManagerTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/UnifiedAsrManagerTest.cpp)
