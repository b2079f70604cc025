# sonalith_tts_g2p: the neural English and multilingual grapheme-to-phoneme models.
sonalith_add_library(sonalith_tts_g2p
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/G2PDecoding.cpp
    ${CMAKE_CURRENT_LIST_DIR}/G2PModel.cpp
    ${CMAKE_CURRENT_LIST_DIR}/MultilingualG2PModel.cpp
  LIBS sonalith_tts sonalith_modelruntime sonalith_arrays
  PRIVATE_LIBS nlohmann_json::nlohmann_json
)
