# sonalith_audio: audio conversion to 16 kHz mono, WAV bytes, log-mel features, sample sources,
# the chunking audio stream, the recogniser audio buffer and clip validation.
sonalith_add_library(sonalith_audio
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/AudioBuffer.cpp
    ${CMAKE_CURRENT_LIST_DIR}/AudioConverter.cpp
    ${CMAKE_CURRENT_LIST_DIR}/AudioConverterError.cpp
    ${CMAKE_CURRENT_LIST_DIR}/AudioDecimalText.cpp
    ${CMAKE_CURRENT_LIST_DIR}/AudioMelSpectrogram.cpp
    ${CMAKE_CURRENT_LIST_DIR}/AudioSampleSource.cpp
    ${CMAKE_CURRENT_LIST_DIR}/AudioSourceError.cpp
    ${CMAKE_CURRENT_LIST_DIR}/AudioSourceFactory.cpp
    ${CMAKE_CURRENT_LIST_DIR}/AudioStream.cpp
    ${CMAKE_CURRENT_LIST_DIR}/AudioValidation.cpp
    ${CMAKE_CURRENT_LIST_DIR}/AudioWAV.cpp
    ${CMAKE_CURRENT_LIST_DIR}/DiskBackedAudioSampleSource.cpp
    ${CMAKE_CURRENT_LIST_DIR}/FiniteSamples.cpp
  LIBS sonalith_core sonalith_audioio
  PRIVATE_LIBS sonalith_dsp
)
