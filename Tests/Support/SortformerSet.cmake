# sonalith_testsupport_sortformer: tiny Sortformer bundles (streaming and offline) whose speaker
# probabilities follow tones in given mel bands, the tone clips that drive them, and model
# packages made from compiled bundles.
add_library(sonalith_testsupport_sortformer STATIC ${CMAKE_CURRENT_SOURCE_DIR}/SortformerModelSet.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/BundlePackageWriter.cpp)
target_include_directories(sonalith_testsupport_sortformer PUBLIC ${PROJECT_SOURCE_DIR}/Sources ${PROJECT_SOURCE_DIR}/Tests)
target_link_libraries(sonalith_testsupport_sortformer PUBLIC sonalith_testsupport_models PRIVATE sonalith_audio)
