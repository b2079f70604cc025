# The multilingual streaming recogniser: metadata, tokenizer, buffers, loading, the shared set,
# download, streaming operations, the chunk pipeline and its decode paths, on tiny generated
# variant folders.
sonalith_add_test(MultilingualStreamingTests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/Nemotron/MultilingualTestSupport.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Nemotron/NemotronMultilingualSettingsTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Nemotron/StreamingNemotronMultilingualLoadingTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Nemotron/StreamingNemotronMultilingualStreamingTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Nemotron/StreamingNemotronMultilingualSharedTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Nemotron/StreamingNemotronMultilingualDecodingTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/StreamingTestSupport.cpp
  LIBS sonalith_streaming_multilingual sonalith_testsupport_multilingual sonalith_testsupport_registry
)
# The command-line tool on the tiny variant and its demo clip.
if(SONALITH_BUILD_TESTS AND TARGET sonalith_testsupport_multilingual)  # as multilingualrun itself
  target_sources(MultilingualStreamingTests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/Nemotron/MultilingualToolsTest.cpp)
  target_compile_definitions(MultilingualStreamingTests PRIVATE MULTILINGUALRUN_BINARY="$<TARGET_FILE:multilingualrun>")
  add_dependencies(MultilingualStreamingTests multilingualrun)
endif()
