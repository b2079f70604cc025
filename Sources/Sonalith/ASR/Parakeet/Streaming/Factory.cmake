# The catalogue of streaming engines and the factory that makes one by variant.
target_sources(sonalith_streaming PRIVATE ${CMAKE_CURRENT_LIST_DIR}/ParakeetModelVariant.cpp)
