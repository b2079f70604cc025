sonalith_add_library(sonalith_text
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/Base64.cpp)
