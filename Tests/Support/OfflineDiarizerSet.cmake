# sonalith_testsupport_offline_diarizer: the offline diarizer's tiny set (segmentation, filter bank,
# embedding, PLDA projection and psi) whose outputs on a two-tone recording are known in advance.
add_library(sonalith_testsupport_offline_diarizer STATIC ${CMAKE_CURRENT_SOURCE_DIR}/OfflineDiarizerModelSet.cpp)
target_include_directories(sonalith_testsupport_offline_diarizer PUBLIC ${PROJECT_SOURCE_DIR}/Sources ${PROJECT_SOURCE_DIR}/Tests)
target_link_libraries(sonalith_testsupport_offline_diarizer PUBLIC sonalith_testsupport_models)
