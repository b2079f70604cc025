# sonalith_testsupport_multilingual: tiny multilingual streaming variant folders whose transcript
# of a tone clip is known in advance.
add_library(sonalith_testsupport_multilingual STATIC ${CMAKE_CURRENT_SOURCE_DIR}/NemotronMultilingualModelSet.cpp)
target_include_directories(sonalith_testsupport_multilingual PUBLIC ${PROJECT_SOURCE_DIR}/Sources ${PROJECT_SOURCE_DIR}/Tests)
target_link_libraries(sonalith_testsupport_multilingual PUBLIC sonalith_testsupport_streaming sonalith_testsupport_models
  PRIVATE nlohmann_json::nlohmann_json)
