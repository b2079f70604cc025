# sonalith_testsupport_offline: tiny sets of the offline recognisers (Cohere, Paraformer,
# SenseVoice) whose transcripts of synthetic clips are known in advance.
add_library(sonalith_testsupport_offline STATIC ${CMAKE_CURRENT_SOURCE_DIR}/CohereModelSet.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/OfflineAsrModelSets.cpp)
target_include_directories(sonalith_testsupport_offline PUBLIC ${PROJECT_SOURCE_DIR}/Sources ${PROJECT_SOURCE_DIR}/Tests)
target_link_libraries(sonalith_testsupport_offline PUBLIC sonalith_testsupport_models PRIVATE nlohmann_json::nlohmann_json)
