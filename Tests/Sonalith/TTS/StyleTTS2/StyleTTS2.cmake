list(APPEND SONALITH_TTS_TEST_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/StyleTTS2ErrorTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/StyleTTS2GlueOpsTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/StyleTTS2ManagerTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/StyleTTS2MelExtractorTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/StyleTTS2PhonemizerTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/StyleTTS2SamplerTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/StyleTTS2StoreTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/StyleTTS2SynthesizerTest.cpp
)
list(APPEND SONALITH_TTS_TEST_LIBS sonalith_styletts2 sonalith_testsupport_styletts2 sonalith_testsupport_registry)
