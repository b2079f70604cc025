# The diarizer's records, speaker database and scoring.
sonalith_add_test(SonalithDiarizerTest
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/Core/DiarizerTypesTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Offline/Utils/VDSPOperationsTest.cpp
  LIBS sonalith_diarizer_core sonalith_diarizer_vdsp nlohmann_json::nlohmann_json
)
