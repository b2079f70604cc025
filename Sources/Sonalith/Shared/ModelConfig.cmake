# sonalith_modelconfig: the default model configuration, the models directory and the
# prediction call shared by every model loader.
sonalith_add_library(sonalith_modelconfig
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/MLModelConfigurationUtils.cpp
  LIBS sonalith_modelruntime sonalith_catalogue
)
