# Checks that the library's dynamic symbol table defines exactly the three exports.
# Inputs: NM (the nm tool), LIBRARY (the library's path).
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND "${NM}" -D --defined-only "${LIBRARY}" RESULT_VARIABLE result
                OUTPUT_VARIABLE listing ERROR_VARIABLE errors)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIBRARY}: ${errors}")
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(defined "")
foreach(line IN LISTS lines)
  # "<address> <type> <name>"; names with a version suffix keep it.
  if(line MATCHES "^[0-9a-fA-F]+ +[A-Za-z] +(.+)$")
    list(APPEND defined "${CMAKE_MATCH_1}")
  endif()
endforeach()
list(SORT defined)
set(expected CreateTrayClient GetMid2 RunVevovuRerera)
if(NOT defined STREQUAL expected)
  message(FATAL_ERROR "${LIBRARY} defines the dynamic symbols '${defined}', not '${expected}'")
endif()
