set(KESTSPEECH_DIR ${PROJECT_SOURCE_DIR}/Sources/KestSpeech)
sonalith_add_fuzzer(fuzz_request_decoder
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/RequestDecoderFuzzer.cpp
    ${KESTSPEECH_DIR}/RequestReader.cpp
  LIBS nlohmann_json::nlohmann_json sonalith_fuzz_text)
