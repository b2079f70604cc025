# sonalith_modelruntime: compiled model bundles (program text, weights, description), model
# arrays, feature providers and predictions, on top of the kernels in sonalith_mlkernels.
sonalith_add_library(sonalith_modelruntime
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/Float16.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/MultiArray.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/FeatureValue.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/FeatureProvider.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/ModelDescription.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/State.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/MilLexer.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/MilParser.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/WeightFile.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/BundleMetadata.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/ArrayConversion.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/WeightCache.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/LoadedProgram.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/ProgramExecution.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/Model.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/ProtoReader.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/MilWriter.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/ModelSpecReader.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/PackageCompiler.cpp
  LIBS sonalith_mlkernels sonalith_error
  PRIVATE_LIBS nlohmann_json::nlohmann_json PkgConfig::OPENBLAS Threads::Threads)
