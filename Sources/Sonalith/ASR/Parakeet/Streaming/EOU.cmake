# The end-of-utterance streaming recogniser (EOU/).
target_sources(sonalith_streaming PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/EOU/StreamingChunkSize.cpp
  ${CMAKE_CURRENT_LIST_DIR}/EOU/StreamingEouAsrManager.cpp
  ${CMAKE_CURRENT_LIST_DIR}/EOU/StreamingEouWindowPipeline.cpp)
