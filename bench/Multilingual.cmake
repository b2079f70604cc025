# The multilingual streaming recogniser on real-sized random-weight models: decode layouts,
# real-time factor, prefetch and four streams on one shared set.
if(TARGET sonalith_testsupport_multilingual AND TARGET sonalith_streaming_multilingual)
  sonalith_add_benchmark(MultilingualStreamingBench
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/MultilingualStreamingBench.cpp ${CMAKE_CURRENT_SOURCE_DIR}/RealSizeMultilingualModels.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/RealSizeCacheAwareModels.cpp
    LIBS sonalith_streaming_multilingual sonalith_testsupport_multilingual nlohmann_json::nlohmann_json)
endif()
