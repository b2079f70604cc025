# The Mandarin front end's asset writers and tiny asset set (dictionary, segmenter tables,
# polyphone catalogue, vocabulary and model); the tiny Kokoro set reuses them.
target_sources(sonalith_testsupport_kokoro PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/MandarinAssetSet.cpp)
