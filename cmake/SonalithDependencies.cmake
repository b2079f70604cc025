# Third-party libraries, all from Debian packages (see scripts/bootstrap).
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)
find_package(ICU 70 REQUIRED COMPONENTS uc i18n)

pkg_check_modules(OPENBLAS REQUIRED IMPORTED_TARGET openblas)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(SNDFILE REQUIRED IMPORTED_TARGET sndfile)
pkg_check_modules(SOXR REQUIRED IMPORTED_TARGET soxr)
pkg_check_modules(KISSFFT REQUIRED IMPORTED_TARGET kissfft-float)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)
find_package(CURL REQUIRED)
# oneDNN (libdnnl-dev) runs the model runtime's matrix products; its threads are OpenMP ones,
# held at one per calling thread through libgomp.
find_path(DNNL_INCLUDE_DIR dnnl.h REQUIRED)
find_library(DNNL_LIBRARY dnnl REQUIRED)
add_library(Sonalith::dnnl UNKNOWN IMPORTED)
set_target_properties(Sonalith::dnnl PROPERTIES IMPORTED_LOCATION ${DNNL_LIBRARY}
  INTERFACE_INCLUDE_DIRECTORIES ${DNNL_INCLUDE_DIR})
find_package(OpenMP REQUIRED COMPONENTS CXX)
find_package(OpenSSL REQUIRED)

if(SONALITH_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(SONALITH_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
