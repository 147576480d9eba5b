# Fails unless a library of ours keeps its thread-locals in the static block: it must not call
# the loader's dynamic lookup (__tls_get_addr), which allocates a block per thread on its first
# touch when the library was loaded with dlopen, and its thread-local segment must fit a share
# of the loader's static reserve, or a dlopen would fail.
# Run as: cmake -DNM=<nm> -DREADELF=<readelf> -DLIBRARY=<file> -P static_tls_check.cmake
cmake_minimum_required(VERSION 3.25)

# The reserve the loader keeps for libraries loaded later is 512 bytes; the service, the
# network library and the client library may share one process.
set(max_block 160)

execute_process(COMMAND "${NM}" -D --undefined-only "${LIBRARY}" RESULT_VARIABLE result
                OUTPUT_VARIABLE undefined ERROR_VARIABLE errors)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIBRARY}: ${errors}")
endif()
if(undefined MATCHES "__tls_get_addr")
  message(FATAL_ERROR "${LIBRARY} reaches thread-locals through __tls_get_addr")
endif()

execute_process(COMMAND "${READELF}" -lW "${LIBRARY}" RESULT_VARIABLE result
                OUTPUT_VARIABLE segments ERROR_VARIABLE errors)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${READELF} failed on ${LIBRARY}: ${errors}")
endif()
# "TLS <offset> <vaddr> <paddr> <filesz> <memsz> <flags> <align>"
if(segments MATCHES "\n +TLS +0x[0-9a-f]+ +0x[0-9a-f]+ +0x[0-9a-f]+ +0x[0-9a-f]+ +(0x[0-9a-f]+)")
  math(EXPR size "${CMAKE_MATCH_1}")
  if(size GREATER max_block)
    message(FATAL_ERROR "${LIBRARY} has ${size} bytes of thread-locals, more than ${max_block}")
  endif()
  execute_process(COMMAND "${READELF}" -dW "${LIBRARY}" OUTPUT_VARIABLE dynamic)
  if(NOT dynamic MATCHES "\\(FLAGS\\)[^\n]*STATIC_TLS")
    message(FATAL_ERROR "${LIBRARY} has thread-locals but is not marked STATIC_TLS")
  endif()
endif()
