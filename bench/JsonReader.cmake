# JSON documents: a token vocabulary of ids written as an object and as an array, read in the
# text's order.
sonalith_add_benchmark(json_reader_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/JsonReaderBench.cpp
  LIBS sonalith_json nlohmann_json::nlohmann_json)
