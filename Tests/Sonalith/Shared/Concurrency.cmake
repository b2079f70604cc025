# The thread pool and task groups behind parallel chunk decoding.
sonalith_add_test(ConcurrencyTests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ThreadPoolTest.cpp
  LIBS sonalith_concurrency)
