# sonalith_kokoro: the Kokoro synthesiser.
sonalith_add_library(sonalith_kokoro
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/KokoroAneError.cpp
    ${CMAKE_CURRENT_LIST_DIR}/KokoroAneStage.cpp
    ${CMAKE_CURRENT_LIST_DIR}/KokoroAneVariant.cpp
  LIBS sonalith_tts sonalith_catalogue
)
