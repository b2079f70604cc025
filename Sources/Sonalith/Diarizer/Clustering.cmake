# sonalith_diarizer_clustering: speaker records, the assignment rules and the speaker database.
sonalith_add_library(sonalith_diarizer_clustering
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/Clustering/SpeakerTypes.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Clustering/SpeakerTypesJson.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Clustering/SpeakerOperations.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Clustering/SpeakerManager.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Clustering/SpeakerManagerMaintenance.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Clustering/SpeakerManagerStatistics.cpp
  LIBS sonalith_diarizer_core sonalith_diarizer_vdsp sonalith_core
  PRIVATE_LIBS nlohmann_json::nlohmann_json
)
