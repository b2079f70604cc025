# sonalith_concurrency: the small bounded thread pool and task groups of parallel engine work.
sonalith_add_library(sonalith_concurrency
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ThreadPool.cpp
  LIBS sonalith_error Threads::Threads)
