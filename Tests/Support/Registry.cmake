# The local HTTPS model registry that the download tests talk to.
if(SONALITH_BUILD_TESTS)
  pkg_check_modules(CPPHTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
  sonalith_add_library(sonalith_testsupport_registry
    SOURCES
      ${CMAKE_CURRENT_SOURCE_DIR}/LocalRegistry.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/TestCertificate.cpp
    PRIVATE_LIBS sonalith_testsupport_files PkgConfig::CPPHTTPLIB nlohmann_json::nlohmann_json OpenSSL::SSL OpenSSL::Crypto
      Threads::Threads)
  target_include_directories(sonalith_testsupport_registry PUBLIC ${PROJECT_SOURCE_DIR}/Tests)
endif()
