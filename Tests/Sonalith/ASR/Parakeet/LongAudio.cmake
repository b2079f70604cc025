# Long audio: chunk planning, merging, dual-decode arbitration, and chunked transcription on
# tiny generated model sets.
sonalith_add_test(ParakeetLongAudioTests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/ParakeetTestSets.cpp
    ${CMAKE_CURRENT_LIST_DIR}/AlignedAllocationFailure.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ChunkProcessorTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ChunkMergeTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/DualDecodeArbitrationTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ChunkedTranscriptionTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ParakeetLanguageModelsTest.cpp
  LIBS sonalith_asr sonalith_testsupport_parakeet
)
