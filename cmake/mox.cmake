# Project-wide compile flags and the helpers every folder uses.

add_compile_options(-Wall -Wextra -Wno-missing-field-initializers)
if(MOX_WERROR)
  add_compile_options(-Werror)
endif()

if(MOX_FUZZ)
  # Everything is instrumented for coverage; only the fuzz binaries link libFuzzer's main.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer -O1 -g)
  add_link_options(-fsanitize=address,undefined)
elseif(MOX_SANITIZE)
  # Line tables are all a sanitizer report needs; full debug info copied into every test binary
  # made a build tree outgrow the disk.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer -O1 -g1)
  add_link_options(-fsanitize=address,undefined)
  # What the system's GPU driver leaks is not ours to mend: the leak checker of every program and
  # test is given the suppressions of lsan_suppressions.txt, compiled in so that no environment
  # has to carry them.
  set(MOX_LSAN_SUPPRESSIONS_FILE ${CMAKE_CURRENT_LIST_DIR}/lsan_suppressions.txt)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${MOX_LSAN_SUPPRESSIONS_FILE})
  file(READ ${MOX_LSAN_SUPPRESSIONS_FILE} MOX_LSAN_SUPPRESSIONS)
  set(MOX_LSAN_SOURCE ${CMAKE_BINARY_DIR}/generated/lsan_support.cpp)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/lsan_support.cpp.in ${MOX_LSAN_SOURCE} @ONLY)
endif()

# What every executable takes besides its own sources (the leak checker's support).
function(mox_executable_extras target)
  if(MOX_LSAN_SOURCE)
    target_sources(${target} PRIVATE ${MOX_LSAN_SOURCE})
    target_link_options(${target} PRIVATE -Wl,--export-dynamic-symbol=dlclose)
  endif()
endfunction()

# Our own libraries appear as their folders get code; a link to one that does not exist yet is dropped.
function(mox_optional_targets out)
  set(result)
  foreach(dep IN LISTS ARGN)
    if(dep MATCHES "^mox_")
      list(APPEND result "$<TARGET_NAME_IF_EXISTS:${dep}>")
    else()
      list(APPEND result ${dep})
    endif()
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# mox_library(NAME SOURCES src... [DEPS lib...] [PRIVATE_DEPS lib...])
# Headers live beside the sources; includes are written "mox_xxx/name.hpp".
function(mox_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/lib)
  mox_optional_targets(deps ${ARG_DEPS})
  mox_optional_targets(private_deps ${ARG_PRIVATE_DEPS})
  target_link_libraries(${name} PUBLIC ${deps} PRIVATE ${private_deps})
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
  mox_executable_extras(${name})
  # Each of the two hundred test binaries carries its own copy of the libraries: linked at a
  # fixed address (no run-time relocation table) and with compressed debug sections, a build
  # tree takes half the disk.
  target_link_options(${name} PRIVATE -no-pie -Wl,--compress-debug-sections=zlib)
  mox_optional_targets(deps ${ARG_DEPS})
  target_link_libraries(${name} PRIVATE ${deps} GTest::gtest GTest::gtest_main GTest::gmock)
  target_compile_definitions(${name} PRIVATE
    MOX_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    MOX_TESTDATA_DIR="${PROJECT_SOURCE_DIR}/../shared/testdata"
    MOX_BINARY_DIR="${PROJECT_BINARY_DIR}")
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests)
  # ENVIRONMENT is itself a list: its separators must survive being passed on as one property value.
  string(REPLACE ";" "\\;" env "${ARG_ENV}")
  # An empty value would leave its property name without a value, swallowing the next name.
  string(REPLACE ";" "\\;" labels "${ARG_LABELS}")
  set(props TIMEOUT ${ARG_TIMEOUT})
  if(labels)
    list(APPEND props LABELS "${labels}")
  endif()
  if(env)
    gtest_discover_tests(${name} TEST_PREFIX "${ARG_PREFIX}/" DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         PROPERTIES ${props} ENVIRONMENT "${env}")
  else()
    gtest_discover_tests(${name} TEST_PREFIX "${ARG_PREFIX}/" DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         PROPERTIES ${props})
  endif()
endfunction()

# mox_glob_library(NAME [DEPS lib...] [PRIVATE_DEPS lib...])
# A library folder's sources are every .cpp below it; the target exists once the folder has one.
function(mox_glob_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  foreach(ex IN LISTS ARG_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "${ex}")
  endforeach()
  if(sources)
    mox_library(${name} SOURCES ${sources} DEPS ${ARG_DEPS} PRIVATE_DEPS ${ARG_PRIVATE_DEPS})
  endif()
endfunction()

# mox_glob_tests(LIB [DEPS lib...] [EXCLUDE regex...])
# Every NAME_test.cpp below the folder is one test binary LIB_NAME with ctest prefix LIB.
# A test that needs more sets NAME_test_DEPS, NAME_test_ENV, NAME_test_TIMEOUT or NAME_test_LABELS
# before the call.
function(mox_glob_tests lib)
  cmake_parse_arguments(ARG "" "" "DEPS;EXCLUDE" ${ARGN})
  if(NOT TARGET ${lib})
    return()
  endif()
  file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(ex IN LISTS ARG_EXCLUDE)
    list(FILTER tests EXCLUDE REGEX "${ex}")
  endforeach()
  foreach(src IN LISTS tests)
    get_filename_component(stem ${src} NAME_WE)
    string(REGEX REPLACE "_test$" "" short ${stem})
    set(timeout 300)
    if(${stem}_TIMEOUT)
      set(timeout ${${stem}_TIMEOUT})
    endif()
    mox_test(${lib}_${short} SOURCES ${src} ${${stem}_SOURCES} PREFIX ${lib} TIMEOUT ${timeout}
             DEPS ${lib} ${ARG_DEPS} ${${stem}_DEPS} ENV ${${stem}_ENV} LABELS ${${stem}_LABELS})
  endforeach()
endfunction()
