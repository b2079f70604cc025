# The diarizers: records, speaker database, scoring and the streaming diarizer's steps.
sonalith_add_test(SonalithDiarizerTest
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/Core/DiarizerTypesTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Core/RecordJsonTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/DiarizationDERTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Offline/Utils/VDSPOperationsTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Clustering/SpeakerTypesTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Clustering/SpeakerOperationsTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Clustering/SpeakerManagerTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Clustering/SpeakerManagerMaintenanceTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Segmentation/SegmentationProcessorTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Extraction/EmbeddingExtractorTest.cpp
  LIBS sonalith_diarizer_clustering sonalith_diarizer_core sonalith_diarizer_vdsp sonalith_diarizer_segmentation
       sonalith_diarizer_extraction sonalith_testsupport_models nlohmann_json::nlohmann_json
)
