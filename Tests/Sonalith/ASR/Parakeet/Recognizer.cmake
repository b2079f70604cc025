# The offline Parakeet recogniser: model sets, their download and loading, the pipeline and
# token processing, run on tiny generated model sets.
sonalith_add_test(ParakeetRecognizerTests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/ParakeetTestSets.cpp
    ${CMAKE_CURRENT_LIST_DIR}/AsrManagerTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/AsrManagerTokensTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/AsrModelsTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/AsrModelsLoadingTest.cpp
  LIBS sonalith_asr sonalith_testsupport_parakeet sonalith_testsupport_registry
)
