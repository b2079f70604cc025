# Sortformer diarizers (streaming chunk time against the audio it adds, offline real-time factor)
# on real-sized random-weight models.
if(TARGET sonalith_diarizer_sortformer)
  sonalith_add_benchmark(SortformerBench
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/SortformerBench.cpp ${CMAKE_CURRENT_SOURCE_DIR}/RealSizeSortformerModels.cpp
    LIBS sonalith_diarizer_sortformer sonalith_testsupport_models)
endif()
