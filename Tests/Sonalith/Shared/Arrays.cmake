sonalith_add_test(ArraysTests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/ANEMemoryUtilsTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ANEMemoryOptimizerTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ZeroCopyFeatureProviderTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/MultiArrayExtensionsTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ModelOutputsTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/MLArrayCacheTest.cpp
  LIBS sonalith_arrays
)
