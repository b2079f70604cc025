sonalith_add_test(ModelConfigTests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/MLModelConfigurationUtilsTest.cpp
  LIBS sonalith_modelconfig
)
