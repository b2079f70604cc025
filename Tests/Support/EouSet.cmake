# sonalith_testsupport_eou: tiny end-of-utterance streaming model sets and tone clips.
add_library(sonalith_testsupport_eou STATIC ${CMAKE_CURRENT_SOURCE_DIR}/EouModelSet.cpp)
target_include_directories(sonalith_testsupport_eou PUBLIC ${PROJECT_SOURCE_DIR}/Sources ${PROJECT_SOURCE_DIR}/Tests)
target_link_libraries(sonalith_testsupport_eou PUBLIC sonalith_testsupport_models PRIVATE sonalith_audio nlohmann_json::nlohmann_json)
