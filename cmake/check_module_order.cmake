# Fails when an include crosses the server library's module order: a module of lib/mox_node_srv/
# including a module that is not below it, or code outside that library including anything of it
# but the headers of its facade folder.
#   cmake -DSOURCE_DIR=dir "-DRULES=area=below1,below2|..." -P check_module_order.cmake
# Run when the tree is configured and as a test.

cmake_policy(VERSION 3.25)
string(REPLACE "|" ";" RULES "${RULES}")

set(facade "mox_node_srv/facade/")
set(faults "")

function(mox_scan_includes files out)
  set(found "")
  foreach(f IN LISTS files)
    file(STRINGS ${f} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]mox_node_srv/")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^[^\"<]*[\"<]([^\">]*)[\">].*$" "\\1" path "${line}")
      list(APPEND found "${f}|${path}")
    endforeach()
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

set(areas "")
foreach(rule IN LISTS RULES)
  string(FIND "${rule}" "=" eq)
  string(SUBSTRING "${rule}" 0 ${eq} area)
  math(EXPR after "${eq} + 1")
  string(SUBSTRING "${rule}" ${after} -1 below)
  string(REPLACE "," ";" below "${below}")
  list(APPEND areas ${area})
  file(GLOB_RECURSE files ${SOURCE_DIR}/lib/mox_node_srv/${area}/*.hpp ${SOURCE_DIR}/lib/mox_node_srv/${area}/*.cpp)
  mox_scan_includes("${files}" found)
  foreach(entry IN LISTS found)
    string(REGEX REPLACE "^[^|]*\\|" "" path "${entry}")
    string(REGEX REPLACE "\\|.*$" "" f "${entry}")
    string(REGEX REPLACE "^mox_node_srv/([^/]*)/.*$" "\\1" target "${path}")
    if(NOT target STREQUAL area AND NOT target IN_LIST below)
      file(RELATIVE_PATH rel ${SOURCE_DIR} ${f})
      list(APPEND faults "${rel} includes ${path}: ${target} is not below ${area}")
    endif()
  endforeach()
endforeach()

# Every folder of the library is a module of the order.
file(GLOB entries LIST_DIRECTORIES true ${SOURCE_DIR}/lib/mox_node_srv/*)
foreach(e IN LISTS entries)
  get_filename_component(name ${e} NAME)
  if(IS_DIRECTORY ${e} AND NOT name IN_LIST areas AND NOT name STREQUAL "facade")
    list(APPEND faults "lib/mox_node_srv/${name} is not in the module order")
  endif()
endforeach()

# The desktop, the command line and the programs see the library through its facade alone.
file(GLOB_RECURSE outside ${SOURCE_DIR}/lib/*.hpp ${SOURCE_DIR}/lib/*.cpp ${SOURCE_DIR}/bin/*.hpp ${SOURCE_DIR}/bin/*.cpp)
list(FILTER outside EXCLUDE REGEX "/lib/mox_node_srv/")
mox_scan_includes("${outside}" found)
foreach(entry IN LISTS found)
  string(REGEX REPLACE "^[^|]*\\|" "" path "${entry}")
  string(REGEX REPLACE "\\|.*$" "" f "${entry}")
  if(NOT path MATCHES "^mox_node_srv/facade/[a-z0-9_]+\\.hpp$")
    file(RELATIVE_PATH rel ${SOURCE_DIR} ${f})
    list(APPEND faults "${rel} includes ${path}: outside the server library only the headers of ${facade} may be")
  endif()
endforeach()

if(faults)
  list(JOIN faults "\n  " text)
  message(FATAL_ERROR "Includes against the server library's module order:\n  ${text}")
endif()
message(STATUS "The server library's includes follow its module order")
