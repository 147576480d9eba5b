# Fails unless the library's dynamic symbol table defines exactly HttpInit and HttpUninit.
# Run as: cmake -DNM=<nm> -DLIBRARY=<file> -P exports_check.cmake
execute_process(COMMAND ${NM} -D --defined-only --format=posix ${LIBRARY}
                OUTPUT_VARIABLE table RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIBRARY}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${table}")
set(names "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE " .*" "" name "${line}")
  list(APPEND names "${name}")
endforeach()
list(SORT names)
if(NOT names STREQUAL "HttpInit;HttpUninit")
  message(FATAL_ERROR "${LIBRARY} exports: ${names}")
endif()
