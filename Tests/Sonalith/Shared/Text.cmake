sonalith_add_test(SonalithTextTest SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/Base64Test.cpp LIBS sonalith_text)
