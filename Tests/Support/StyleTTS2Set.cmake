# sonalith_testsupport_styletts2: tiny StyleTTS2 bundles with the real names and shapes, the
# repository layout the registry serves, and the Kokoro assets StyleTTS2 reads.
add_library(sonalith_testsupport_styletts2 STATIC ${CMAKE_CURRENT_SOURCE_DIR}/StyleTTS2ModelSet.cpp)
target_include_directories(sonalith_testsupport_styletts2 PUBLIC ${PROJECT_SOURCE_DIR}/Sources ${PROJECT_SOURCE_DIR}/Tests)
target_link_libraries(sonalith_testsupport_styletts2 PUBLIC sonalith_testsupport_kokoro sonalith_testsupport_models)
