# fuzz_bundle_load: the whole model runtime and the JSON reader under metadata.json, compiled into
# the target for coverage.
if(SONALITH_BUILD_FUZZ)
  file(GLOB_RECURSE BUNDLE_FUZZ_RUNTIME_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/Sources/Platform/ModelRuntime/*.cpp)
  sonalith_add_fuzzer(fuzz_bundle_load
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz/BundleLoadFuzzer.cpp ${BUNDLE_FUZZ_RUNTIME_SOURCES}
      ${PROJECT_SOURCE_DIR}/Sources/Platform/Base/JsonReader.cpp
    LIBS sonalith_error nlohmann_json::nlohmann_json PkgConfig::OPENBLAS Sonalith::dnnl OpenMP::OpenMP_CXX
      Threads::Threads)
endif()
