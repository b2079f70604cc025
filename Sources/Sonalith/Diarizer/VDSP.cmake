# sonalith_diarizer_vdsp: the vector routines the diarizers share (normalisation, dot products).
sonalith_add_library(sonalith_diarizer_vdsp
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/Offline/Utils/VDSPOperations.cpp
)
