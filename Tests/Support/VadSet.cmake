# sonalith_testsupport_vad: the tiny voice activity bundle whose outputs are known in advance.
add_library(sonalith_testsupport_vad STATIC ${CMAKE_CURRENT_SOURCE_DIR}/VadModelSet.cpp)
target_include_directories(sonalith_testsupport_vad PUBLIC ${PROJECT_SOURCE_DIR}/Sources ${PROJECT_SOURCE_DIR}/Tests)
target_link_libraries(sonalith_testsupport_vad PUBLIC sonalith_testsupport_models)
