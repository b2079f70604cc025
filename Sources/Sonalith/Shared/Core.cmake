# sonalith_core: logger, recognition constants and metrics, progress, host description, languages.
# Header-only declarations of neighbouring areas (encoder precisions, Pocket TTS enumerations) are
# reached through the Sources/ include path this library publishes.
sonalith_add_library(sonalith_core
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/AppLogger.cpp
    ${CMAKE_CURRENT_LIST_DIR}/LogConsole.cpp
  LIBS sonalith_error sonalith_systemlog ICU::uc ICU::i18n
)
