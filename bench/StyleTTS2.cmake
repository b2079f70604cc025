# StyleTTS2 synthesis: 57 and 256 tokens through random-weight stages of realistic size (audio
# seconds per wall second, the share of the time spent between the stages).
if(TARGET sonalith_styletts2)
  sonalith_add_benchmark(StyleTTS2Bench
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/StyleTTS2Bench.cpp ${CMAKE_CURRENT_SOURCE_DIR}/RealSizeStyleTTS2Models.cpp
    LIBS sonalith_styletts2 sonalith_testsupport_models)
endif()
