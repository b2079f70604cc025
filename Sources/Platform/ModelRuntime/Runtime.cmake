# sonalith_modelruntime: compiled model bundles (program text, weights, description), model
# arrays, feature providers and predictions, on top of the kernels in sonalith_mlkernels.
# The executor core sits at the top; the bundle and package readers, the program writer and
# the package compiler sit in Formats/.
sonalith_add_library(sonalith_modelruntime
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/MultiArray.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/FeatureValue.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/FeatureProvider.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/ModelDescription.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/State.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/Formats/MilLexer.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/Formats/MilParser.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/Formats/BundleFile.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/Formats/WeightFile.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/Formats/BundleMetadata.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/ArrayConversion.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/WeightCache.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/LoadedProgram.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/ProductFusion.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/WeightPacking.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/WeightWidening.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/ProgramExecution.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/Model.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/BatchPrediction.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/Formats/ProtoReader.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/Formats/MilWriter.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/Formats/ModelSpecReader.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/Formats/PackageCompiler.cpp
  LIBS sonalith_mlkernels sonalith_error sonalith_json
  PRIVATE_LIBS sonalith_filewrite nlohmann_json::nlohmann_json PkgConfig::OPENBLAS Threads::Threads)
