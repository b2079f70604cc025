# sonalith_diarizer_core: the diarization records and their JSON form, the streaming diarizer's
# settings, and the diarization error rate.
sonalith_add_library(sonalith_diarizer_core
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/Core/DiarizerTypes.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Core/DiarizationCodingError.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Core/RecordJson.cpp
    ${CMAKE_CURRENT_LIST_DIR}/DiarizationDER.cpp
  LIBS sonalith_diarizer_base sonalith_core
  PRIVATE_LIBS sonalith_json nlohmann_json::nlohmann_json
)
