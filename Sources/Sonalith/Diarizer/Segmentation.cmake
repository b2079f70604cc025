# sonalith_diarizer_segmentation: the streaming diarizer's powerset segmentation step.
sonalith_add_library(sonalith_diarizer_segmentation
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/Segmentation/SegmentationProcessor.cpp
  LIBS sonalith_diarizer_base sonalith_arrays sonalith_modelruntime
)
