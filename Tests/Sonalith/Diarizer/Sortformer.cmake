# The Sortformer diarizers: settings, state update, model set, streaming and whole-recording runs,
# enrolment and the offline diarizer, on tiny bundles and the local registry. Added to the area's
# one test executable.
if(TARGET SonalithDiarizerTest)
  target_sources(SonalithDiarizerTest PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/Sortformer/SortformerConfigTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Sortformer/SortformerStateUpdaterTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Sortformer/SortformerModelsTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Sortformer/SortformerDiarizerTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Sortformer/SortformerEnrollmentTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Sortformer/OfflineSortformerDiarizerTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Sortformer/SortformerConcurrencyTest.cpp)
  target_link_libraries(SonalithDiarizerTest PRIVATE sonalith_diarizer_sortformer sonalith_testsupport_sortformer)
endif()
