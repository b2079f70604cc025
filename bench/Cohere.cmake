# The Cohere recogniser: its front end against a direct-DFT reference, and decoding with the
# real-size random-weight decoder against bare predictions (a timing program).
if(TARGET sonalith_cohere AND TARGET sonalith_testsupport_models)
  sonalith_add_benchmark(CohereBench
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/CohereBench.cpp ${CMAKE_CURRENT_SOURCE_DIR}/RealSizeCohereModels.cpp
    LIBS sonalith_cohere sonalith_testsupport_models)
endif()
