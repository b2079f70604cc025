# The multilingual cache-aware streaming recogniser (Nemotron/): metadata, tokenizer, array
# helpers, loading, the shared model set, download, the chunk pipeline and its decode paths.
sonalith_add_library(sonalith_streaming_multilingual
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/Nemotron/NemotronMultilingualStreamingConfig.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Nemotron/NemotronMultilingualTokenizer.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Nemotron/NemotronMultilingualArrays.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Nemotron/StreamingNemotronMultilingualAsrManager.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Nemotron/StreamingNemotronMultilingualModelBundles.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Nemotron/StreamingNemotronMultilingualLoading.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Nemotron/StreamingNemotronMultilingualShared.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Nemotron/StreamingNemotronMultilingualDownload.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Nemotron/StreamingNemotronMultilingualPipeline.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Nemotron/StreamingNemotronMultilingualDecode.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Nemotron/StreamingNemotronMultilingualSpeculative.cpp
  LIBS sonalith_streaming
  PRIVATE_LIBS sonalith_arrays nlohmann_json::nlohmann_json Threads::Threads
)
