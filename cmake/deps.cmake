# Every outside library, found once; folders link the imported targets.
if(MOX_STATIC_NODE)
  # Archives only, so that the node carries every library inside it.
  set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
  set(OPENSSL_USE_STATIC_LIBS TRUE)
else()
  find_package(Dawn REQUIRED)
  find_package(SDL3 REQUIRED)
endif()
find_package(OpenSSL REQUIRED)
find_package(simdutf REQUIRED)
find_package(simdjson REQUIRED)
find_package(CLI11 REQUIRED)
pkg_check_modules(JANET REQUIRED IMPORTED_TARGET janet)
pkg_check_modules(NGTCP2 REQUIRED IMPORTED_TARGET libngtcp2 libngtcp2_crypto_ossl)
pkg_check_modules(URING REQUIRED IMPORTED_TARGET liburing)
# Only the tests and benchmarks link these.
if(NOT MOX_STATIC_NODE)
  pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
  pkg_check_modules(PNG REQUIRED IMPORTED_TARGET libpng)
  pkg_check_modules(JPEG REQUIRED IMPORTED_TARGET libjpeg)
endif()
# Asio is header-only and standalone (no Boost).
add_library(mox_asio INTERFACE)
target_compile_definitions(mox_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_link_libraries(mox_asio INTERFACE Threads::Threads)

# The text libraries as the folders link them: the shared ones, or archives for the static node.
# Debian ships no simdutf archive; the static tree is given one (MOX_SIMDUTF_ARCHIVE) made from the
# scalar kernels in simdutf's own headers.
set(MOX_SIMDUTF simdutf::simdutf)
set(MOX_SIMDJSON simdjson::simdjson)
if(MOX_STATIC_NODE)
  set(MOX_SIMDJSON simdjson::simdjson_static)
  set(MOX_SIMDUTF_ARCHIVE "" CACHE FILEPATH "A static simdutf library (the static node's tree only)")
  if(NOT MOX_SIMDUTF_ARCHIVE)
    find_library(MOX_SIMDUTF_ARCHIVE NAMES simdutf)
  endif()
  if(NOT MOX_SIMDUTF_ARCHIVE)
    message(FATAL_ERROR "MOX_STATIC_NODE needs a static simdutf: pass -DMOX_SIMDUTF_ARCHIVE=PATH "
                        "(scripts/build-portable-node.sh makes one)")
  endif()
  add_library(mox_simdutf_static STATIC IMPORTED)
  get_target_property(simdutf_includes simdutf::simdutf INTERFACE_INCLUDE_DIRECTORIES)
  set_target_properties(mox_simdutf_static PROPERTIES IMPORTED_LOCATION ${MOX_SIMDUTF_ARCHIVE}
                        INTERFACE_INCLUDE_DIRECTORIES "${simdutf_includes}")
  set(MOX_SIMDUTF mox_simdutf_static)
endif()
