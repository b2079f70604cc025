sonalith_add_test(SonalithCoreTest
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/AppLoggerTest.cpp
  LIBS sonalith_core
)
