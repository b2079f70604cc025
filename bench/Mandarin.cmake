# Mandarin text front end: a 200-character paragraph through a real-sized dictionary and the
# segmenter (characters a second against speaking it), and the polyphone model on a real-sized
# random-weight BERT (time per target against one bare prediction of the same program).
if(TARGET sonalith_testsupport_kokoro AND TARGET sonalith_kokoro)
  sonalith_add_benchmark(MandarinG2PBench
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/MandarinG2PBench.cpp ${CMAKE_CURRENT_SOURCE_DIR}/RealSizeG2pwModel.cpp
    LIBS sonalith_kokoro sonalith_testsupport_kokoro)
endif()
