# The LS-EEND model, its front end and diarizer on the tiny bundle and the local registry. Added
# to the area's one test executable.
if(TARGET SonalithDiarizerTest)
  target_sources(SonalithDiarizerTest PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/LS-EEND/LSEENDModelTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/LS-EEND/LSEENDFeatureProviderTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/LS-EEND/LSEENDDiarizerTest.cpp)
  target_link_libraries(SonalithDiarizerTest PRIVATE sonalith_diarizer_lseend sonalith_testsupport_lseend)
endif()
