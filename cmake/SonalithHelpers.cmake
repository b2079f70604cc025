# sonalith_add_test(NAME SOURCES src... LIBS lib... [NO_UNITY])
# One GoogleTest executable; its cases are registered with CTest one by one.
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
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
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
