# sonalith_testsupport_streaming: tiny streaming model sets (end-of-utterance, Nemotron) and the
# tone clips whose transcripts they know in advance.
add_library(sonalith_testsupport_streaming STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/EouModelSet.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/NemotronModelSet.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/ToneModelOps.cpp)
target_include_directories(sonalith_testsupport_streaming PUBLIC ${PROJECT_SOURCE_DIR}/Sources ${PROJECT_SOURCE_DIR}/Tests)
target_link_libraries(sonalith_testsupport_streaming PUBLIC sonalith_testsupport_models
  PRIVATE sonalith_audio nlohmann_json::nlohmann_json)
