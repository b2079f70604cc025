# The service program: the loop above on the real engine.
sonalith_add_library(kest_speech_engine
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/SonalithDictationEngine.cpp
  LIBS kest_speech_service sonalith_asr)
add_executable(KestSpeech ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
target_link_libraries(KestSpeech PRIVATE kest_speech_engine)
