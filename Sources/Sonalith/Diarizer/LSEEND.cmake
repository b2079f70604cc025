# sonalith_diarizer_lseend: the LS-EEND model (metadata, recurrent state updated in place through
# output backings), its feature front end and its streaming diarizer.
sonalith_add_library(sonalith_diarizer_lseend
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/LS-EEND/LSEENDError.cpp
    ${CMAKE_CURRENT_LIST_DIR}/LS-EEND/LSEENDMetadata.cpp
    ${CMAKE_CURRENT_LIST_DIR}/LS-EEND/LSEENDState.cpp
    ${CMAKE_CURRENT_LIST_DIR}/LS-EEND/LSEENDInput.cpp
    ${CMAKE_CURRENT_LIST_DIR}/LS-EEND/LSEENDModel.cpp
    ${CMAKE_CURRENT_LIST_DIR}/LS-EEND/StreamingChunkQueue.cpp
    ${CMAKE_CURRENT_LIST_DIR}/LS-EEND/LSEENDFeatureProvider.cpp
    ${CMAKE_CURRENT_LIST_DIR}/LS-EEND/LSEENDDiarizer.cpp
    ${CMAKE_CURRENT_LIST_DIR}/LS-EEND/LSEENDEnrollment.cpp
  LIBS sonalith_diarizer_timeline sonalith_catalogue sonalith_modelruntime sonalith_download sonalith_core
  PRIVATE_LIBS sonalith_arrays sonalith_audio sonalith_modelconfig nlohmann_json::nlohmann_json
)
