file(GLOB MLKERNEL_TEST_SOURCES CONFIGURE_DEPENDS
  ${CMAKE_CURRENT_SOURCE_DIR}/*KernelsTest.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/TensorTest.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/FreshPagesTest.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/IntraOpPoolTest.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/VectorMathTest.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/KernelTableTest.cpp)
if(MLKERNEL_TEST_SOURCES)
  # Its kernel files each register their cases through file-local helpers of the same names.
  sonalith_add_test(ModelRuntimeKernelsTest NO_UNITY SOURCES ${MLKERNEL_TEST_SOURCES} LIBS sonalith_mlkernels)
endif()
