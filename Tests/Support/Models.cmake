# sonalith_testsupport_models: writes tiny compiled model bundles for tests and benchmarks.
add_library(sonalith_testsupport_models STATIC ${CMAKE_CURRENT_SOURCE_DIR}/ModelBundleBuilder.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/ConformerWriter.cpp)
target_include_directories(sonalith_testsupport_models PUBLIC ${PROJECT_SOURCE_DIR}/Sources ${PROJECT_SOURCE_DIR}/Tests)
target_link_libraries(sonalith_testsupport_models PUBLIC sonalith_modelruntime sonalith_testsupport_files
  PRIVATE sonalith_filewrite nlohmann_json::nlohmann_json)
