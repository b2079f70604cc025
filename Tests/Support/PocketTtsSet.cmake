# sonalith_testsupport_pockettts: writers of the Pocket TTS file formats (SentencePiece model,
# safetensors voices, float tables) and the tiny Pocket TTS language pack whose output is known.
add_library(sonalith_testsupport_pockettts STATIC ${CMAKE_CURRENT_SOURCE_DIR}/PocketTtsFiles.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/PocketTtsModelSet.cpp ${CMAKE_CURRENT_SOURCE_DIR}/PocketTtsTinyModels.cpp)
target_include_directories(sonalith_testsupport_pockettts PUBLIC ${PROJECT_SOURCE_DIR}/Sources ${PROJECT_SOURCE_DIR}/Tests)
target_link_libraries(sonalith_testsupport_pockettts PUBLIC sonalith_testsupport_models
  PRIVATE nlohmann_json::nlohmann_json)
