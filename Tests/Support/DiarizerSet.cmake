# sonalith_testsupport_diarizer: the streaming diarizer's tiny bundle pair whose outputs are known
# in advance, and an embedding probe that echoes its inputs.
add_library(sonalith_testsupport_diarizer STATIC ${CMAKE_CURRENT_SOURCE_DIR}/DiarizerModelSet.cpp)
target_include_directories(sonalith_testsupport_diarizer PUBLIC ${PROJECT_SOURCE_DIR}/Sources ${PROJECT_SOURCE_DIR}/Tests)
target_link_libraries(sonalith_testsupport_diarizer PUBLIC sonalith_testsupport_models)
