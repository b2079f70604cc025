# The streaming diarizer end to end: its models through a local registry and its manager on the
# tiny bundle pair. Added to the area's one test executable.
if(TARGET SonalithDiarizerTest)
  target_sources(SonalithDiarizerTest PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/Core/DiarizerManagerTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Core/DiarizerModelsTest.cpp)
  target_link_libraries(SonalithDiarizerTest PRIVATE sonalith_diarizer_streaming sonalith_testsupport_diarizer
    sonalith_testsupport_registry)
endif()
