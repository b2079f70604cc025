# parakeetset: writes a tiny Parakeet model set (needs the test-support library).
if(TARGET sonalith_testsupport_parakeet)
  add_executable(parakeetset ${CMAKE_CURRENT_SOURCE_DIR}/parakeetset/main.cpp)
  target_link_libraries(parakeetset PRIVATE sonalith_tools_common sonalith_testsupport_parakeet)
endif()
