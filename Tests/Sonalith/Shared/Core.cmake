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
    ${CMAKE_CURRENT_LIST_DIR}/TextRulesTest.cpp
    ${PROJECT_SOURCE_DIR}/Tests/Sonalith/TTS/PocketTTS/PocketTtsTypesTest.cpp
  LIBS sonalith_core nlohmann_json::nlohmann_json Threads::Threads
)
