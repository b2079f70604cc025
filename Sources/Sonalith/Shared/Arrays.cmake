# sonalith_arrays: aligned model arrays, zero-copy views and providers, the named array pool and
# the shared array cache.
sonalith_add_library(sonalith_arrays
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/ANEMemoryUtils.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ANEMemoryOptimizer.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ZeroCopyFeatureProvider.cpp
    ${CMAKE_CURRENT_LIST_DIR}/MultiArrayExtensions.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ModelOutputs.cpp
    ${CMAKE_CURRENT_LIST_DIR}/MLArrayCache.cpp
  LIBS sonalith_modelruntime sonalith_core sonalith_diarizer_base
)
