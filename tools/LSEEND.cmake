# lseend: who spoke when in an audio file, with the LS-EEND diarizer; writes the tiny tone-driven
# bundle too (needs test support).
if(TARGET sonalith_testsupport_lseend AND TARGET sonalith_diarizer_lseend)
  add_executable(lseend ${CMAKE_CURRENT_SOURCE_DIR}/lseend/main.cpp)
  target_include_directories(lseend PRIVATE ${PROJECT_SOURCE_DIR}/Sources ${PROJECT_SOURCE_DIR}/Tests ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(lseend PRIVATE sonalith_tools_common sonalith_diarizer_lseend sonalith_audio sonalith_testsupport_lseend)
endif()
