# sonalith_testsupport_parakeet: tiny Parakeet model sets whose transcripts are known in advance,
# and the real-sized random-weight set for benchmarks and the parakeetset tool.
add_library(sonalith_testsupport_parakeet STATIC ${CMAKE_CURRENT_SOURCE_DIR}/ParakeetModelSet.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/ParakeetRealSizeSet.cpp)
target_include_directories(sonalith_testsupport_parakeet PUBLIC ${PROJECT_SOURCE_DIR}/Sources ${PROJECT_SOURCE_DIR}/Tests)
target_link_libraries(sonalith_testsupport_parakeet PUBLIC sonalith_testsupport_models PRIVATE nlohmann_json::nlohmann_json)
