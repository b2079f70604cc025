# sonalith_testsupport_files: temporary folders, whole-file reads and writes, Base64 text for tests,
# calls run in a child process that a missing guard cannot hang, and as an ordinary user, and a
# file system that keeps no birth times, and a watch that tells whether an entry was ever opened.
add_library(sonalith_testsupport_files STATIC ${CMAKE_CURRENT_SOURCE_DIR}/TestFiles.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/GuardedCall.cpp ${CMAKE_CURRENT_SOURCE_DIR}/UnprivilegedUser.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/FileSystemWithoutBirthTimes.cpp ${CMAKE_CURRENT_SOURCE_DIR}/OpenWatch.cpp)
target_include_directories(sonalith_testsupport_files PUBLIC ${PROJECT_SOURCE_DIR}/Tests)
target_link_libraries(sonalith_testsupport_files PRIVATE sonalith_filewrite)
