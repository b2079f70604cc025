# The shared synthesis layer, part of sonalith_tts.
target_sources(sonalith_tts PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/AudioPostProcessor.cpp
  ${CMAKE_CURRENT_LIST_DIR}/EnglishInitialisms.cpp
  ${CMAKE_CURRENT_LIST_DIR}/EnglishTextNormalizer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/LexiconAssetCache.cpp
  ${CMAKE_CURRENT_LIST_DIR}/PhonemeChunker.cpp
  ${CMAKE_CURRENT_LIST_DIR}/TTSError.cpp
  ${CMAKE_CURRENT_LIST_DIR}/TtsCacheDirectory.cpp
  ${CMAKE_CURRENT_LIST_DIR}/TtsComputeUnitPreset.cpp
  ${CMAKE_CURRENT_LIST_DIR}/VoiceName.cpp
)
# The filters are defined by their float32 operations in order: no fused multiply-adds, no
# reassociation.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/AudioPostProcessor.cpp
  PROPERTIES COMPILE_OPTIONS "-ffp-contract=off;-fno-fast-math")
# Text patterns of the synthesisers' text rules run on PCRE2.
target_sources(sonalith_tts PRIVATE ${CMAKE_CURRENT_LIST_DIR}/TextPattern.cpp)
target_link_libraries(sonalith_tts PRIVATE PkgConfig::PCRE2)
