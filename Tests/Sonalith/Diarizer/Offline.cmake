# The offline diarizer's mathematics on synthetic embeddings and segmentations.
sonalith_add_test(OfflineDiarizerTests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/Offline/Core/OfflineDiarizerConfigTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Offline/Core/SpeakerCentroidsTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Offline/Core/EmbeddingExportTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Offline/Clustering/KMeansClusteringTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Offline/Clustering/VBxClusteringTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Offline/Clustering/AHCClusteringTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Offline/Utils/OfflineReconstructionTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Offline/Utils/ZeroVoteReembedderTest.cpp
  LIBS sonalith_diarizer_offline sonalith_asr_types sonalith_testsupport_models nlohmann_json::nlohmann_json
)
