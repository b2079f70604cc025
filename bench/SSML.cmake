# SSML elements: texts of open start tags, whose parse must grow with the text, not its square.
if(TARGET sonalith_tts)
  sonalith_add_benchmark(SSMLBench
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/SSMLBench.cpp
    LIBS sonalith_tts)
endif()
