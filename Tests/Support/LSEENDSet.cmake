# sonalith_testsupport_lseend: the tiny LS-EEND bundle whose probabilities follow tones in given
# mel bands and whose recurrent state counts its predictions.
add_library(sonalith_testsupport_lseend STATIC ${CMAKE_CURRENT_SOURCE_DIR}/LSEENDModelSet.cpp)
target_include_directories(sonalith_testsupport_lseend PUBLIC ${PROJECT_SOURCE_DIR}/Sources ${PROJECT_SOURCE_DIR}/Tests)
target_link_libraries(sonalith_testsupport_lseend PUBLIC sonalith_testsupport_models PRIVATE sonalith_audio)
