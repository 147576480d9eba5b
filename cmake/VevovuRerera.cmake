# Build helpers shared by every folder of the project.

if(VEVOVURERERA_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(VEVOVURERERA_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT VEVOVURERERA_SANITIZE STREQUAL "")
  message(FATAL_ERROR "VEVOVURERERA_SANITIZE must be empty, address or thread, not '${VEVOVURERERA_SANITIZE}'")
endif()

# Thread-locals in the initial-exec model. Every archive of ours may end up in a library that
# a host loads with dlopen (the service, the network library, the client library). There a
# thread-local of the default model lives in a block the loader allocates on each thread's first
# touch and frees when the thread ends, inside the C library, on threads that come and go all
# the time here (a send thread per peer, report threads). In the initial-exec model the
# variables sit in the static block each thread is created with: nothing is allocated or looked
# up. The loader places a dlopen'd library's block in its static reserve, which holds a few
# hundred bytes; ours take under a hundred, and a test checks that no library of ours calls the
# dynamic lookup.
if(NOT WIN32)
  add_compile_options(-ftls-model=initial-exec)
endif()

# Warnings for our own code only; third-party headers come in as SYSTEM includes.
function(vvr_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
                                           -Wno-missing-field-initializers)
  if(VEVOVURERERA_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# A shared object of ours: every symbol hidden unless exported, and never unloaded, so that a
# detached thread of ours can never outlive the code it runs.
function(vvr_shared_object target)
  vvr_warnings(${target})
  set_target_properties(${target} PROPERTIES PREFIX "" CXX_VISIBILITY_PRESET hidden
                                             VISIBILITY_INLINES_HIDDEN ON)
  target_link_options(${target} PRIVATE -Wl,-z,nodelete -Wl,--no-undefined -Wl,--exclude-libs,ALL)
endfunction()

# A GoogleTest executable whose cases CTest runs one process each, so that a case's sandbox
# (environment variables, temporary folders) never leaks into another.
function(vvr_test_suite name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  vvr_warnings(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} vvr_test_support GTest::gtest GTest::gmock
                                        GTest::gtest_main)
  gtest_discover_tests(${name} TEST_PREFIX "${name}." DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES LABELS "${ARG_LABELS}")
endfunction()
include(VersionNote)
