# Model runtime: a conformer-shaped encoder against OpenBLAS sgemm, and the per-call cost of a
# decoder-step-sized model. The bundles come from the test bundle builder.
if(TARGET sonalith_testsupport_models)
  sonalith_add_benchmark(ModelRuntimeBench
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/ModelRuntimeBench.cpp
    LIBS sonalith_modelruntime sonalith_testsupport_models PkgConfig::OPENBLAS)
endif()
