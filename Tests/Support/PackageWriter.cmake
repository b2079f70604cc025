# Hand-built model packages (model protobuf + manifest) for the package compiler and the loaders
# that fall back to it.
target_sources(sonalith_testsupport_models PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/ModelPackageWriter.cpp)
