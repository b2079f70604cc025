# sonalith_testsupport_kokoro: the tiny Kokoro model set (stages, vocabulary, voice packs) whose
# audio is known in advance, the echoing G2P pairs, and the repository layout the registry serves.
add_library(sonalith_testsupport_kokoro STATIC ${CMAKE_CURRENT_SOURCE_DIR}/KokoroModelSet.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/G2PModelSet.cpp)
target_include_directories(sonalith_testsupport_kokoro PUBLIC ${PROJECT_SOURCE_DIR}/Sources ${PROJECT_SOURCE_DIR}/Tests)
target_link_libraries(sonalith_testsupport_kokoro PUBLIC sonalith_testsupport_models
  PRIVATE nlohmann_json::nlohmann_json)
