sonalith_add_test(SonalithCoreTest
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/AppLoggerTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ASRConstantsTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ASRPerformanceMetricsTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ProgressEmitterTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/SystemInfoTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/LanguageTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/TokenLanguageFilterTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/StringUtilsTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/TextUnicodeTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/TextNormalizationTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/NumberTextTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/DecimalTextTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/UUIDTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/UnicodeRegexTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/TextRulesTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/FileTextTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/FileLineReaderTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/JsonFileTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/CheckedArithmeticTest.cpp
    ${PROJECT_SOURCE_DIR}/Tests/Sonalith/TTS/PocketTTS/PocketTtsTypesTest.cpp
  LIBS sonalith_core sonalith_testsupport_files nlohmann_json::nlohmann_json Threads::Threads
)

# Every family's reader of JSON files, against documents past the shared limits.
sonalith_add_test(JsonReadersTest
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/JsonReadersTest.cpp
  LIBS sonalith_core sonalith_asr sonalith_custom_vocabulary sonalith_streaming
       sonalith_streaming_multilingual sonalith_diarizer_lseend sonalith_tts sonalith_kokoro sonalith_supertonic3
       sonalith_testsupport_files nlohmann_json::nlohmann_json
)
