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
    ${CMAKE_CURRENT_LIST_DIR}/Offline/Core/OfflineDiarizerModelsTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Offline/Extraction/PLDATransformTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Offline/Segmentation/OfflineSegmentationProcessorTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Offline/Core/SegmentationChunkStreamTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Offline/Extraction/WeightInterpolationTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Offline/Extraction/FeatureShapeResolutionTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Offline/Extraction/OfflineEmbeddingExtractorTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Offline/Core/OfflineDiarizerManagerTest.cpp
  LIBS sonalith_diarizer_offline_pipeline sonalith_diarizer_offline_models sonalith_diarizer_offline sonalith_download sonalith_audio sonalith_asr_types sonalith_testsupport_models sonalith_testsupport_offline_diarizer sonalith_testsupport_registry nlohmann_json::nlohmann_json
)
