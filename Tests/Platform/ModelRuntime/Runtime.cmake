# Bundle loading, program text, weights, arrays and predictions (sonalith_modelruntime).
if(TARGET sonalith_testsupport_models)
  sonalith_add_test(ModelRuntimeTest
    SOURCES
      ${CMAKE_CURRENT_SOURCE_DIR}/MultiArrayTest.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/MilParserTest.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/WeightFileTest.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/ModelLoadTest.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/ModelPredictionTest.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/BatchPredictionTest.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/ProductFusionTest.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/WeightPackingTest.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/WeightWideningTest.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/ModelPackageTest.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/NpyFileTest.cpp
      ${PROJECT_SOURCE_DIR}/tools/modelrun/NpyFile.cpp
    LIBS sonalith_modelruntime sonalith_core sonalith_testsupport_models nlohmann_json::nlohmann_json)
  target_include_directories(ModelRuntimeTest PRIVATE ${PROJECT_SOURCE_DIR}/tools)
  target_compile_definitions(ModelRuntimeTest PRIVATE
    SONALITH_REAL_BUNDLES_DIR="/work/shared/fixtures/real-bundles")
endif()
