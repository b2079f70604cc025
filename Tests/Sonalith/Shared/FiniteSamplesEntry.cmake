# The engines' file and sample-source ways in, each on its tiny set, refusing a recording that
# holds a NaN: the audio layer they share is where the check lives, so the test spans them all.
sonalith_add_test(FiniteSamplesEntryTests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/FiniteSamplesEntryTest.cpp
  LIBS sonalith_diarizer_offline_pipeline sonalith_diarizer_lseend sonalith_custom_vocabulary sonalith_asr sonalith_styletts2
    sonalith_audio sonalith_testsupport_offline_diarizer sonalith_testsupport_lseend sonalith_testsupport_ctc
    sonalith_testsupport_parakeet sonalith_testsupport_styletts2 sonalith_testsupport_registry sonalith_testsupport_files
)
