# sonalith_styletts2: the StyleTTS2 synthesiser (constants and errors; Assets: the downloader;
# Pipeline/Preprocess: the reference mel; Pipeline/Tokenizer: the phonemizer and the symbol
# table; Pipeline/Sampler: the Karras schedule and seeded noise; Pipeline/Synthesize: the model
# store, the CPU glue between stages and the array helpers).
sonalith_add_library(sonalith_styletts2
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/StyleTTS2Error.cpp
    ${CMAKE_CURRENT_LIST_DIR}/StyleTTS2Manager.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Assets/StyleTTS2ResourceDownloader.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Pipeline/Preprocess/StyleTTS2MelExtractor.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Pipeline/Sampler/StyleTTS2DiffusionSchedule.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Pipeline/Sampler/StyleTTS2NoiseSource.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Pipeline/Tokenizer/StyleTTS2Phonemizer.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Pipeline/Tokenizer/StyleTTS2TextCleaner.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Pipeline/Synthesize/StyleTTS2GlueOps.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Pipeline/Synthesize/StyleTTS2ModelStore.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Pipeline/Synthesize/StyleTTS2MultiArray.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Pipeline/Synthesize/StyleTTS2Synthesizer.cpp
  LIBS sonalith_tts sonalith_tts_g2p sonalith_catalogue sonalith_download sonalith_arrays sonalith_audio sonalith_modelruntime sonalith_dsp
)
