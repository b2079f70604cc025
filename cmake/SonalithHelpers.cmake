# sonalith_add_test(NAME SOURCES src... LIBS lib... [NO_UNITY])
# One GoogleTest executable; each of its suites is registered with CTest as one test (see
# TestSuiteDiscovery.cmake for why not each case).
function(sonalith_add_test name)
  cmake_parse_arguments(ARG "NO_UNITY" "" "SOURCES;LIBS" ${ARGN})
  if(NOT SONALITH_BUILD_TESTS)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/Sources ${PROJECT_SOURCE_DIR}/Tests)
  # Test files share most of their headers (gtest, gmock, the test support layer), so compiling
  # them a few to a translation unit saves most of the parsing a clean build would repeat.
  # A unity batch shares one file scope, so names in anonymous namespaces, file-scope using
  # directives and macros must be unique across an executable's test files. NO_UNITY keeps an
  # executable whose files cannot be made so yet on one translation unit per file.
  if(NOT ARG_NO_UNITY)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  endif()
  sonalith_discover_test_suites(${name})
endfunction()

# Lists the suites of a test program once it is linked and adds them to CTest; until the program
# is built, its folder holds a test that says so instead of failing to load.
function(sonalith_discover_test_suites target)
  set(suites_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake")
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_include.cmake")
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND}
      -D "TEST_EXECUTABLE=$<TARGET_FILE:${target}>"
      -D "TEST_TARGET=${target}"
      -D "TEST_WORKING_DIR=${CMAKE_CURRENT_BINARY_DIR}"
      -D "TEST_TIMEOUT=900"
      -D "CTEST_FILE=${suites_file}"
      -P "${PROJECT_SOURCE_DIR}/cmake/TestSuiteDiscovery.cmake"
    BYPRODUCTS "${suites_file}"
    VERBATIM)
  file(WRITE "${include_file}"
    "if(EXISTS [==[${suites_file}]==])\n"
    "  include([==[${suites_file}]==])\n"
    "else()\n"
    "  add_test([==[${target}_NOT_BUILT]==] [==[${target}_NOT_BUILT]==])\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()

# sonalith_add_library(NAME SOURCES src... LIBS lib... [PRIVATE_LIBS lib...])
# One static library whose headers are included as "Area/Folder/Type.hpp" from Sources/.
function(sonalith_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;PRIVATE_LIBS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/Sources)
  target_link_libraries(${name} PUBLIC ${ARG_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
endfunction()

# sonalith_add_benchmark(NAME SOURCES src... LIBS lib...)
function(sonalith_add_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT SONALITH_BUILD_BENCH)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/Sources ${PROJECT_SOURCE_DIR}/Tests)
endfunction()

# sonalith_add_fuzzer(NAME SOURCES src... LIBS lib...)
# libFuzzer targets build only with clang and SONALITH_BUILD_FUZZ; scripts/fuzz runs them briefly.
function(sonalith_add_fuzzer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT SONALITH_BUILD_FUZZ)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/Sources ${PROJECT_SOURCE_DIR}/Tests)
endfunction()

# sonalith_add_fuzz_library(NAME SOURCES src... LIBS lib...)
# Code under fuzzing, compiled once with the fuzzers' coverage and sanitizers and linked by every
# target that reaches it.
function(sonalith_add_fuzz_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_compile_options(${name} PUBLIC -fsanitize=fuzzer-no-link,address,undefined)
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/Sources)
  target_link_libraries(${name} PUBLIC ${ARG_LIBS})
endfunction()

# sonalith_include_fragments()
# Includes every *.cmake fragment of the calling folder in name order, so that each area adds
# its targets in a file of its own instead of editing a shared list.
macro(sonalith_include_fragments)
  file(GLOB _sonalith_fragments CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cmake)
  list(SORT _sonalith_fragments)
  foreach(_sonalith_fragment IN LISTS _sonalith_fragments)
    include(${_sonalith_fragment})
  endforeach()
endmacro()
