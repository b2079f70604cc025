# sonalith_asr_types: the recogniser's settings, results and error, shared by the recogniser and
# its TDT decoding core.
sonalith_add_library(sonalith_asr_types
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/ASRConfig.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/ASRError.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/ASRResult.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/SlidingWindow/TDT/Decoder/TdtConfig.cpp
  LIBS sonalith_error sonalith_core nlohmann_json::nlohmann_json)
