# sonalith_core: logger, recognition constants and metrics, progress, host description, languages,
# Unicode text helpers, decimal texts of floats, UUIDs (libuuid); it passes on the bounded JSON
# reader every engine area reads its files with, and the one writer of named files. Header-only
# declarations of neighbouring areas (encoder precisions, Pocket TTS enumerations) are reached
# through the Sources/ include path this library publishes.
sonalith_add_library(sonalith_core
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/AppLogger.cpp
    ${CMAKE_CURRENT_LIST_DIR}/LogConsole.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ASRConstants.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ASRPerformanceMetrics.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ProgressStream.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ProgressEmitter.cpp
    ${CMAKE_CURRENT_LIST_DIR}/SystemInfo.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Language.cpp
    ${CMAKE_CURRENT_LIST_DIR}/TokenLanguageFilter.cpp
    ${CMAKE_CURRENT_LIST_DIR}/StringUtils.cpp
    ${CMAKE_CURRENT_LIST_DIR}/TextUnicode.cpp
    ${CMAKE_CURRENT_LIST_DIR}/TextNormalization.cpp
    ${CMAKE_CURRENT_LIST_DIR}/NumberText.cpp
    ${CMAKE_CURRENT_LIST_DIR}/DecimalText.cpp
    ${CMAKE_CURRENT_LIST_DIR}/UUID.cpp
    ${CMAKE_CURRENT_LIST_DIR}/UnicodeRegex.cpp
    ${CMAKE_CURRENT_LIST_DIR}/SearchWork.cpp
    ${CMAKE_CURRENT_LIST_DIR}/HomeDirectory.cpp
    ${CMAKE_CURRENT_LIST_DIR}/TextRules.cpp
    ${CMAKE_CURRENT_LIST_DIR}/FileText.cpp
    ${CMAKE_CURRENT_LIST_DIR}/FileLineReader.cpp
    ${CMAKE_CURRENT_LIST_DIR}/JsonFile.cpp
    ${CMAKE_CURRENT_LIST_DIR}/CheckedArithmetic.cpp
    ${CMAKE_CURRENT_LIST_DIR}/JsonIntegers.cpp
  LIBS sonalith_error sonalith_json sonalith_printable sonalith_filewrite sonalith_systemlog sonalith_host ICU::uc ICU::i18n Threads::Threads
  PRIVATE_LIBS nlohmann_json::nlohmann_json PkgConfig::UUID
)
