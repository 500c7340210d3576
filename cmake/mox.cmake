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
  mox_unity_build(${name})
endfunction()

# Batches never cross a target, so a library's sources only ever share a translation unit with
# sources of the same library, a test's files with those of the same test binary. The batches name
# their sources by relative paths, so that the same tree checked out elsewhere below the compiler
# cache's base directory hits the same entries. Sources with options of their own (an instruction
# set, -O0) are kept apart by CMake itself.
function(mox_unity_build target)
  if(MOX_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON
                          UNITY_BUILD_BATCH_SIZE ${MOX_UNITY_BATCH_SIZE} UNITY_BUILD_RELOCATABLE ON)
    # The warning is for a type of a file's anonymous namespace held by a class or template instance
    # of another (a member, a test's lambda in a coroutine frame): in a batch every source is an
    # included file, yet each is still compiled once.
    target_compile_options(${target} PRIVATE $<$<AND:$<COMPILE_LANGUAGE:CXX>,$<CXX_COMPILER_ID:GNU>>:-Wno-subobject-linkage>)
  endif()
endfunction()

# Where a test finds the checkout and the build tree (tests/test_paths.hpp): one small object per
# build tree, so that the test objects themselves hold no path of their own.
function(mox_test_paths_library)
  if(TARGET mox_test_paths)
    return()
  endif()
  set(src ${CMAKE_BINARY_DIR}/generated/test_paths.cpp)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/test_paths.cpp.in ${src} @ONLY)
  # The artefact directories of tests/test_artifacts.hpp are kept here too: the same one object in
  # every test binary, whose listener takes a passed test's files away.
  add_library(mox_test_paths STATIC ${src} ${PROJECT_SOURCE_DIR}/tests/test_artifacts.cpp)
  target_include_directories(mox_test_paths PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(mox_test_paths PRIVATE GTest::gtest)
endfunction()

# mox_test(NAME SOURCES src... [DEPS lib...] [PREFIX p] [ENV k=v...] [LABELS l...])
# One GoogleTest binary; each test case becomes a ctest test named PREFIX/Suite.Case,
# so `dev/test -R PREFIX` runs one library's tests.
function(mox_test name)
  cmake_parse_arguments(ARG "" "PREFIX;TIMEOUT" "SOURCES;DEPS;ENV;LABELS" ${ARGN})
  if(NOT ARG_PREFIX)
    set(ARG_PREFIX ${name})
  endif()
  # The bound is for a test that hangs, not one that a loaded machine slows: the longest tests take
  # 150-200 s on an idle one, and twice that beside other builds.
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 600)
  endif()
  mox_test_paths_library()
  add_executable(${name} ${ARG_SOURCES})
  mox_executable_extras(${name})
  # Each test binary carries its own copy of the libraries: linked at a fixed address (no run-time
  # relocation table) and with compressed debug sections, it takes half the disk.
  target_link_options(${name} PRIVATE -no-pie -Wl,--compress-debug-sections=zlib)
  mox_optional_targets(deps ${ARG_DEPS})
  target_link_libraries(${name} PRIVATE ${deps} GTest::gtest GTest::gtest_main GTest::gmock)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE mox_test_paths)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests)
  # A test file spends most of its compile time on what every other one parses and instantiates too
  # (GoogleTest, the library headers, their templates): a file of a batch sees the file-scope names
  # of the ones before it, so helpers live in anonymous namespaces under names of their own, or in
  # the shared test support.
  mox_unity_build(${name})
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
# The NAME_test.cpp files below the folder are linked into as few test binaries as their settings
# allow, each test case still a ctest test of its own (prefix LIB) run in a process of its own. A
# test that needs more sets NAME_test_DEPS, NAME_test_ENV, NAME_test_TIMEOUT, NAME_test_LABELS or
# NAME_test_SOURCES before the call. Files whose environment, time-out, labels or mox_* dependencies
# (an object library can change what a program does by being linked in, as the prelude image does)
# differ go to binaries of their own; NAME_test_ALONE keeps a file in one of its own. The binaries
# made are listed in LIB_TEST_TARGETS.
function(mox_glob_tests lib)
  cmake_parse_arguments(ARG "" "" "DEPS;EXCLUDE" ${ARGN})
  if(NOT TARGET ${lib})
    return()
  endif()
  file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(ex IN LISTS ARG_EXCLUDE)
    list(FILTER tests EXCLUDE REGEX "${ex}")
  endforeach()
  list(SORT tests)
  set(keys)
  foreach(src IN LISTS tests)
    get_filename_component(stem ${src} NAME_WE)
    string(REGEX REPLACE "_test$" "" short ${stem})
    set(timeout 300)
    if(${stem}_TIMEOUT)
      set(timeout ${${stem}_TIMEOUT})
    endif()
    set(own_deps ${${stem}_DEPS})
    set(mox_deps ${own_deps})
    list(FILTER mox_deps INCLUDE REGEX "^mox_")
    list(SORT mox_deps)
    set(key "${timeout}|${${stem}_ENV}|${${stem}_LABELS}|${mox_deps}")
    if(${stem}_ALONE)
      set(key "alone|${stem}")
    endif()
    string(MD5 key_id "${key}")
    if(NOT DEFINED group_${key_id}_name)
      list(APPEND keys ${key_id})
      set(group_${key_id}_name ${short})
      set(group_${key_id}_timeout ${timeout})
      set(group_${key_id}_env ${${stem}_ENV})
      set(group_${key_id}_labels ${${stem}_LABELS})
      set(group_${key_id}_sources)
      set(group_${key_id}_deps)
    endif()
    list(APPEND group_${key_id}_sources ${src} ${${stem}_SOURCES})
    list(APPEND group_${key_id}_deps ${own_deps})
  endforeach()
  # The binary of the files with no settings of their own is LIB_tests; any other is named after
  # its first file.
  set(targets)
  foreach(key_id IN LISTS keys)
    string(MD5 plain "300|||")
    if(key_id STREQUAL plain)
      set(name ${lib}_tests)
    else()
      set(name ${lib}_${group_${key_id}_name}_tests)
    endif()
    set(deps ${group_${key_id}_deps})
    list(REMOVE_DUPLICATES deps)
    mox_test(${name} SOURCES ${group_${key_id}_sources} PREFIX ${lib} TIMEOUT ${group_${key_id}_timeout}
             DEPS ${lib} ${ARG_DEPS} ${deps} ENV ${group_${key_id}_env} LABELS ${group_${key_id}_labels})
    list(APPEND targets ${name})
  endforeach()
  set(${lib}_TEST_TARGETS ${targets} PARENT_SCOPE)
endfunction()
