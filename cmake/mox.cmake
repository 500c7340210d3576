# Project-wide compile flags and the helpers every folder uses.

add_compile_options(-Wall -Wextra -Wno-missing-field-initializers)
if(MOX_WERROR)
  add_compile_options(-Werror)
endif()

if(MOX_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer -O1 -g)
  add_link_options(-fsanitize=address,undefined)
endif()

# mox_library(NAME SOURCES src... [DEPS lib...] [PRIVATE_DEPS lib...])
# Headers live beside the sources; includes are written "mox_xxx/name.hpp".
function(mox_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/lib)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# mox_test(NAME SOURCES src... [DEPS lib...] [PREFIX p] [ENV k=v...] [LABELS l...])
# One GoogleTest binary; each test case becomes a ctest test named PREFIX/Suite.Case,
# so `dev/test -R PREFIX` runs one library's tests.
function(mox_test name)
  cmake_parse_arguments(ARG "" "PREFIX;TIMEOUT" "SOURCES;DEPS;ENV;LABELS" ${ARGN})
  if(NOT ARG_PREFIX)
    set(ARG_PREFIX ${name})
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  target_compile_definitions(${name} PRIVATE
    MOX_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    MOX_TESTDATA_DIR="${PROJECT_SOURCE_DIR}/../shared/testdata"
    MOX_BINARY_DIR="${PROJECT_BINARY_DIR}")
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests)
  gtest_discover_tests(${name}
    TEST_PREFIX "${ARG_PREFIX}/"
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} ENVIRONMENT "${ARG_ENV}" LABELS "${ARG_LABELS}")
endfunction()
