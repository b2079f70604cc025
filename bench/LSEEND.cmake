# LS-EEND diarizer at the 100 ms step on a real-sized random-weight model, front end included.
if(TARGET sonalith_diarizer_lseend)
  sonalith_add_benchmark(LSEENDBench
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/LSEENDBench.cpp ${CMAKE_CURRENT_SOURCE_DIR}/RealSizeLSEENDModel.cpp
    LIBS sonalith_diarizer_lseend sonalith_testsupport_models)
endif()
