# fuzz_bundle_load: loading whole bundles through the instrumented model runtime.
sonalith_add_fuzzer(fuzz_bundle_load
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz/BundleLoadFuzzer.cpp
  LIBS sonalith_fuzz_modelruntime)
