# Drives the real KestSpeech binary over pipes.
if(TARGET KestSpeech)
  sonalith_add_test(KestSpeechProgramTest
    SOURCES
      ${CMAKE_CURRENT_SOURCE_DIR}/KestSpeechProgramTest.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/ProgramRunner.cpp
    LIBS Threads::Threads)
  target_compile_definitions(KestSpeechProgramTest PRIVATE KESTSPEECH_BINARY="$<TARGET_FILE:KestSpeech>")
  add_dependencies(KestSpeechProgramTest KestSpeech)
endif()
