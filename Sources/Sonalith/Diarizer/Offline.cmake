# sonalith_diarizer_offline: the offline diarizer's mathematics: settings, linkage cut, VBx,
# K-means and speaker-count bounds, speaker centroids, reconstruction and the embedding export.
sonalith_add_library(sonalith_diarizer_offline
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/Offline/Core/OfflineDiarizationError.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Offline/Core/OfflineDiarizerConfig.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Offline/Core/SpeakerCentroids.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Offline/Core/EmbeddingExport.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Offline/Clustering/SpeakerCountConstraints.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Offline/Clustering/KMeansClustering.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Offline/Clustering/VBxClustering.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Offline/Clustering/AHCClustering.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Offline/Utils/ZeroVoteReembedder.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Offline/Utils/OfflineReconstruction.cpp
  LIBS sonalith_diarizer_core sonalith_core sonalith_error
  PRIVATE_LIBS sonalith_fastcluster sonalith_diarizer_vdsp sonalith_dsp sonalith_asr_types nlohmann_json::nlohmann_json
)

# sonalith_diarizer_offline_models: the offline diarizer's model set and the stages that run its
# models (sliding-window segmentation, PLDA projection, embedding extraction).
sonalith_add_library(sonalith_diarizer_offline_models
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/Offline/Core/OfflineDiarizerModels.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Offline/Extraction/PLDATransform.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Offline/Segmentation/OfflineSegmentationProcessor.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Offline/Segmentation/SegmentationDiagnostics.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Offline/Core/SegmentationChunkStream.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Offline/Utils/ProfilingLine.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Offline/Extraction/FeatureShapeResolution.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Offline/Extraction/WeightInterpolation.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Offline/Extraction/OfflineEmbeddingExtractor.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Offline/Extraction/EmbeddingExtractionRun.cpp
  LIBS sonalith_diarizer_offline sonalith_modelruntime sonalith_download sonalith_core
  PRIVATE_LIBS sonalith_arrays sonalith_audio sonalith_diarizer_vdsp sonalith_modelconfig sonalith_catalogue sonalith_text nlohmann_json::nlohmann_json
)

# sonalith_diarizer_offline_pipeline: the offline diarizer's manager: model preparation, the two
# stages side by side, clustering, reconstruction and the result of a whole recording.
sonalith_add_library(sonalith_diarizer_offline_pipeline
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/Offline/Core/OfflinePipelineStages.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Offline/Core/OfflineClusteringStage.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Offline/Core/OfflineDiarizerManager.cpp
  LIBS sonalith_diarizer_offline_models sonalith_diarizer_offline sonalith_diarizer_core sonalith_core
  PRIVATE_LIBS sonalith_audio sonalith_download sonalith_catalogue sonalith_modelruntime Threads::Threads
)
