# Builds the examples of docs/client.md against an installed copy of the project, so that the
# document cannot go stale: installs the client component into a fresh prefix, writes out every
# code block of the document whose first line names a file ("// file: NAME" or "# file: NAME"),
# builds them with the document's own CMakeLists.txt through find_package, builds example.cpp
# once more through pkg-config, runs both builds' example once (there is no service, so it ends
# after its wait), and checks that the installed library exports nothing but its API.
#
# cmake -DSOURCE_DIR=... -DBUILD_DIR=... -DWORK_DIR=... -DLIBDIR=... -DGENERATOR=...
#       -DCXX=... -DSANITIZE_FLAGS=... -P example_test.cmake

cmake_minimum_required(VERSION 3.25)

foreach(input SOURCE_DIR BUILD_DIR WORK_DIR LIBDIR GENERATOR CXX)
  if(NOT DEFINED ${input})
    message(FATAL_ERROR "example_test.cmake needs -D${input}=...")
  endif()
endforeach()

function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${out}\n${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

set(prefix ${WORK_DIR}/prefix)
set(src ${WORK_DIR}/src)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${src})

run("cmake --install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix} --component client)
foreach(installed include/vevovurerera/client.h ${LIBDIR}/libvevovurerera-client.so
        ${LIBDIR}/cmake/VevovuRereraClient/VevovuRereraClientConfig.cmake
        ${LIBDIR}/pkgconfig/vevovurerera-client.pc)
  if(NOT EXISTS ${prefix}/${installed})
    message(FATAL_ERROR "the install lacks ${installed}")
  endif()
endforeach()

# The blocks are cut out of the whole text with string operations only: code is full of
# semicolons, which CMake's list commands would take for separators.
file(READ ${SOURCE_DIR}/docs/client.md rest)
set(fence "```")
set(written "")
while(TRUE)
  string(FIND "${rest}" "${fence}" open)
  if(open EQUAL -1)
    break()
  endif()
  string(SUBSTRING "${rest}" ${open} -1 rest)
  string(FIND "${rest}" "\n" eol)
  math(EXPR body_start "${eol} + 1")
  string(SUBSTRING "${rest}" ${body_start} -1 rest)
  string(FIND "${rest}" "${fence}" close)
  if(close EQUAL -1)
    message(FATAL_ERROR "docs/client.md has a code block without its end")
  endif()
  string(SUBSTRING "${rest}" 0 ${close} body)
  math(EXPR after "${close} + 3")
  string(SUBSTRING "${rest}" ${after} -1 rest)
  if("${body}" MATCHES "^(//|#) file: ([A-Za-z0-9_.]+)\n")
    file(WRITE ${src}/${CMAKE_MATCH_2} "${body}")
    list(APPEND written ${CMAKE_MATCH_2})
  endif()
endwhile()
foreach(expected example.cpp callback.cpp CMakeLists.txt)
  if(NOT expected IN_LIST written)
    message(FATAL_ERROR "docs/client.md has no block for ${expected} (found: ${written})")
  endif()
endforeach()

# A sanitizer build's library needs its runtime in the programs that load it.
set(flags "${SANITIZE_FLAGS}")
run("configuring the example" ${CMAKE_COMMAND} -S ${src} -B ${WORK_DIR}/build -G ${GENERATOR}
    -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_PREFIX_PATH=${prefix} "-DCMAKE_CXX_FLAGS=${flags}"
    -DCMAKE_COMPILE_WARNING_AS_ERROR=ON)
run("building the example" ${CMAKE_COMMAND} --build ${WORK_DIR}/build)

run("pkg-config" ${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${prefix}/${LIBDIR}/pkgconfig
    pkg-config --cflags --libs vevovurerera-client)
separate_arguments(pc_flags UNIX_COMMAND "${run_output}")
separate_arguments(sanitize UNIX_COMMAND "${flags}")
run("building the example through pkg-config" ${CXX} -std=c++17 ${sanitize} ${src}/example.cpp
    ${pc_flags} -Wl,-rpath,${prefix}/${LIBDIR} -o ${WORK_DIR}/pc_example)

# No service runs, so each waits its time and ends; what matters is that it loads, opens and
# closes. Its windows go to a runtime folder of its own, short enough for socket addresses
# (about 60 bytes at most) wherever the build tree lies.
string(SHA1 run_key "${WORK_DIR}")
string(SUBSTRING "${run_key}" 0 12 run_key)
set(run_dir /tmp/vvr-example-${run_key})
file(REMOVE_RECURSE ${run_dir})
file(MAKE_DIRECTORY ${run_dir})
file(CHMOD ${run_dir} DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
foreach(program ${WORK_DIR}/build/example ${WORK_DIR}/pc_example)
  run("running ${program}" ${CMAKE_COMMAND} -E env XDG_RUNTIME_DIR=${run_dir}
      ${program} doc_example ids 0.2 VvrDocMain VvrDocStub_)
  if(NOT run_output MATCHES "0 pushes, then: timed out")
    message(FATAL_ERROR "${program} printed:\n${run_output}")
  endif()
endforeach()
run("running the callback example" ${CMAKE_COMMAND} -E env XDG_RUNTIME_DIR=${run_dir}
    ${WORK_DIR}/build/callback doc_callback ids VvrDocMain VvrDocStub_)
if(NOT run_output MATCHES "no configuration within 1 s")
  message(FATAL_ERROR "the callback example printed:\n${run_output}")
endif()

# Nothing of the code below the API may leak out of the library.
run("nm" nm -DC --defined-only ${prefix}/${LIBDIR}/libvevovurerera-client.so)
string(REGEX MATCHALL "[^\n]*(vvr::|IPC::|_BaseModule|CChannel|Pickle|SmartLog|CSingletonT|Client::Impl::)[^\n]*"
       leaked "${run_output}")
if(leaked)
  message(FATAL_ERROR "the library exports more than its API:\n${leaked}")
endif()
if(NOT run_output MATCHES "vevovurerera::Client::Open")
  message(FATAL_ERROR "the library does not export its API:\n${run_output}")
endif()
file(REMOVE_RECURSE ${run_dir})
message(STATUS "docs/client.md: examples built and run against ${prefix}")
