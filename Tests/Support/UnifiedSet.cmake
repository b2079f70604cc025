# The tiny Parakeet Unified sets (streaming and offline encoders, decoder, joint) and their clips.
target_sources(sonalith_testsupport_streaming PRIVATE ${CMAKE_CURRENT_LIST_DIR}/UnifiedModelSet.cpp)
