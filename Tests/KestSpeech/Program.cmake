# Drives the real KestSpeech binary over pipes.
if(TARGET KestSpeech)
  sonalith_add_test(KestSpeechProgramTest
    SOURCES
      ${CMAKE_CURRENT_SOURCE_DIR}/KestSpeechProgramTest.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/ProgramRunner.cpp
    LIBS sonalith_testsupport_files Threads::Threads)
  target_compile_definitions(KestSpeechProgramTest PRIVATE KESTSPEECH_BINARY="$<TARGET_FILE:KestSpeech>")
  add_dependencies(KestSpeechProgramTest KestSpeech)
endif()

# The whole road on the real binary, against a local registry serving a tiny generated set.
if(TARGET KestSpeech AND TARGET sonalith_testsupport_registry AND TARGET sonalith_testsupport_parakeet)
  sonalith_add_test(KestSpeechEndToEndTest
    SOURCES
      ${CMAKE_CURRENT_SOURCE_DIR}/KestSpeechEndToEndTest.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/KestSpeechStandardErrorTest.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/ProgramRunner.cpp
    LIBS sonalith_testsupport_registry sonalith_testsupport_parakeet sonalith_catalogue)
  target_compile_definitions(KestSpeechEndToEndTest PRIVATE KESTSPEECH_BINARY="$<TARGET_FILE:KestSpeech>")
  add_dependencies(KestSpeechEndToEndTest KestSpeech)

  sonalith_add_test(SonalithDictationEngineTest
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/SonalithDictationEngineTest.cpp
    LIBS kest_speech_engine sonalith_testsupport_registry sonalith_testsupport_parakeet)
endif()
