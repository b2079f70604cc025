# sortformer: who spoke when in an audio file, with the streaming or offline Sortformer
# diarizer; writes the tiny tone-driven bundles and a demo recording too (needs test support).
if(TARGET sonalith_testsupport_sortformer AND TARGET sonalith_diarizer_sortformer)
  add_executable(sortformer ${CMAKE_CURRENT_SOURCE_DIR}/sortformer/main.cpp)
  target_include_directories(sortformer PRIVATE ${PROJECT_SOURCE_DIR}/Sources ${PROJECT_SOURCE_DIR}/Tests ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(sortformer PRIVATE sonalith_tools_common sonalith_diarizer_sortformer sonalith_audio sonalith_testsupport_sortformer)
endif()
