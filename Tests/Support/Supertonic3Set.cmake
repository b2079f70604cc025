# sonalith_testsupport_supertonic3: the tiny Supertonic-3 repository (four stages, every
# estimator variant, tts.json, the code-point table and ten voice styles) whose audio is known.
add_library(sonalith_testsupport_supertonic3 STATIC ${CMAKE_CURRENT_SOURCE_DIR}/Supertonic3ModelSet.cpp)
target_include_directories(sonalith_testsupport_supertonic3 PUBLIC ${PROJECT_SOURCE_DIR}/Sources ${PROJECT_SOURCE_DIR}/Tests)
target_link_libraries(sonalith_testsupport_supertonic3 PUBLIC sonalith_testsupport_models
  PRIVATE nlohmann_json::nlohmann_json)
