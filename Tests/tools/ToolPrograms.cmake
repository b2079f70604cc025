# The tools run as a user runs them: each real binary on its tiny set, and its command line.
# Included from tools/CMakeLists.txt, once every tool target is known.
set(SONALITH_TOOLS_UNDER_TEST ctcspot diarize kokorosay lseend modelrun multilingualrun
  offlinediarize offlinerun parakeetset pocketsay sortformer streamrun styletts2say supertonicsay vadrun)
if(SONALITH_BUILD_TESTS AND TARGET sonalith_testsupport_files)
  sonalith_add_test(ToolProgramTest
    SOURCES
      ${CMAKE_CURRENT_LIST_DIR}/ToolCommandLineTest.cpp
      ${CMAKE_CURRENT_LIST_DIR}/ToolDiarizationTest.cpp
      ${CMAKE_CURRENT_LIST_DIR}/ToolLanguageTest.cpp
      ${CMAKE_CURRENT_LIST_DIR}/ToolModelTest.cpp
      ${CMAKE_CURRENT_LIST_DIR}/ToolRecognitionTest.cpp
      ${CMAKE_CURRENT_LIST_DIR}/ToolSetWritingTest.cpp
      ${CMAKE_CURRENT_LIST_DIR}/ToolSynthesisTest.cpp
      ${CMAKE_CURRENT_LIST_DIR}/ToolRunner.cpp
    LIBS sonalith_testsupport_files sonalith_testsupport_models sonalith_testsupport_registry sonalith_catalogue
      sonalith_audio sonalith_diarizer_core sonalith_filewrite)
  target_compile_definitions(ToolProgramTest PRIVATE SONALITH_TOOLS_DIRECTORY="${CMAKE_CURRENT_BINARY_DIR}"
    SONALITH_README="${PROJECT_SOURCE_DIR}/README.md" SONALITH_REQUIRE_EVERY_TOOL=$<BOOL:${SONALITH_REQUIRE_EVERY_TOOL}>)
  foreach(tool IN LISTS SONALITH_TOOLS_UNDER_TEST)
    if(TARGET ${tool})
      add_dependencies(ToolProgramTest ${tool})
    endif()
  endforeach()
endif()

# scripts/bench on a stand-in benchmark program.
if(SONALITH_BUILD_TESTS AND TARGET sonalith_testsupport_files)
  sonalith_add_test(BenchScriptTest
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/BenchScriptTest.cpp ${CMAKE_CURRENT_LIST_DIR}/ToolRunner.cpp
    LIBS sonalith_testsupport_files)
  target_compile_definitions(BenchScriptTest PRIVATE SONALITH_TOOLS_DIRECTORY="${CMAKE_CURRENT_BINARY_DIR}"
    SONALITH_BENCH_SCRIPT="${PROJECT_SOURCE_DIR}/scripts/bench" SONALITH_REQUIRE_EVERY_TOOL=$<BOOL:${SONALITH_REQUIRE_EVERY_TOOL}>)
endif()

# The shared command-line rules, the diarization tools' RTTM text and the set writing on their own.
if(SONALITH_BUILD_TESTS)
  sonalith_add_test(ToolCommandLineRulesTest
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/CommandLineTest.cpp ${CMAKE_CURRENT_LIST_DIR}/RttmTextTest.cpp
      ${CMAKE_CURRENT_LIST_DIR}/SetWritingTest.cpp
    LIBS sonalith_tools_common sonalith_testsupport_files)
endif()
