# Supertonic-3 synthesis: a 5 s chunk of 8 steps through an estimator and vocoder of realistic
# size, dynamic and bucketed, and a 129-frame latent in the 256 bucket (audio seconds per wall
# second, the bucket's cost over the dynamic estimator).
if(TARGET sonalith_supertonic3 AND TARGET sonalith_testsupport_supertonic3)
  sonalith_add_benchmark(Supertonic3Bench
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/Supertonic3Bench.cpp ${CMAKE_CURRENT_SOURCE_DIR}/RealSizeSupertonic3Models.cpp
    LIBS sonalith_supertonic3 sonalith_testsupport_supertonic3)
endif()
