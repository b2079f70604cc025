sonalith_add_test(sonalith_audio_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/AudioBufferTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/AudioConverterTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/AudioMelSpectrogramTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/AudioSampleSourceTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/AudioSourceFactoryTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/AudioStreamTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/AudioValidationTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/AudioWAVTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/FiniteSamplesTest.cpp
  LIBS sonalith_audio sonalith_dsp sonalith_testsupport_files
)
