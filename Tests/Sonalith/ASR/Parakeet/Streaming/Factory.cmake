# The engine catalogue and factory, and the conformance suite it runs over the engines.
target_sources(StreamingAsrTests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/ParakeetModelVariantTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/StreamingEngineConformanceTest.cpp)
target_link_libraries(StreamingAsrTests PRIVATE sonalith_asr_shared)
