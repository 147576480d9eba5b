# Devkit edition trees: for every edition of the build's deployment data, a runnable product
# folder under ${CMAKE_BINARY_DIR}/editions/<product code>/:
#
#   <HostExe>                      a copy of vevovurerera-host under the edition's host name
#   VevovuRerera/VevovuRerera.so   the service
#   RavArovud.so, RavArovud.so.p7s the network library and its signature, once it is built
#                                  (RavArovud.dll on Windows, its signature embedded)
#
# The editions are not listed here: a small program linked with the deployment data
# (vvr_edition_list) prints them when the build runs, so that another VEVOVURERERA_EDITIONS file
# gets its own trees. Copies rather than links, so that detection and the host's version work
# exactly as in an installed product.
#
# Included from tools/CMakeLists.txt once the host exists, this file defines the target
# edition_trees; the build runs the same file as a script (cmake -P) to lay the trees out.

if(CMAKE_SCRIPT_MODE_FILE)
  cmake_minimum_required(VERSION 3.25)
  # Script mode. Inputs: VVR_EDITION_LIST, VVR_HOST, VVR_LIBRARY, VVR_TREES, VVR_STAMP and,
  # optionally, VVR_NETLIB and VVR_EMULATOR (what runs the edition list of a cross build).
  foreach(input VVR_EDITION_LIST VVR_HOST VVR_LIBRARY VVR_TREES VVR_STAMP)
    if(NOT DEFINED ${input})
      message(FATAL_ERROR "EditionTrees.cmake: ${input} is not set")
    endif()
  endforeach()

  # Through files rather than pipes: a program under an emulator may leave helpers behind that
  # hold a pipe open long after the program itself has ended.
  set(listing_file "${VVR_STAMP}.listing")
  execute_process(COMMAND ${VVR_EMULATOR} "${VVR_EDITION_LIST}" RESULT_VARIABLE result
                  OUTPUT_FILE "${listing_file}" ERROR_FILE "${listing_file}.errors")
  file(READ "${listing_file}" listing)
  file(READ "${listing_file}.errors" errors)
  # A Windows program ends its lines with CR LF.
  string(REPLACE "\r" "" listing "${listing}")
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${VVR_EDITION_LIST} failed (${result}): ${errors}")
  endif()

  # Names from the deployment data become file names: only plain names are accepted, never a
  # path, so that no edition can place a file outside its own tree.
  function(vvr_check_plain_name what name)
    if(NOT name MATCHES "^[A-Za-z0-9_.-]+$" OR name STREQUAL "." OR name STREQUAL "..")
      message(FATAL_ERROR "EditionTrees.cmake: the ${what} '${name}' is not a plain file name")
    endif()
  endfunction()

  # Copies `from` to `to` unless it is there already; keeps the permissions.
  function(vvr_copy_into_tree from to)
    file(COPY_FILE "${from}" "${to}" ONLY_IF_DIFFERENT RESULT copied)
    if(NOT copied EQUAL 0)
      message(FATAL_ERROR "cannot copy ${from} to ${to}: ${copied}")
    endif()
  endfunction()

  # Removes every entry of `folder` whose name is not in the list `keep`.
  function(vvr_prune folder keep)
    file(GLOB entries LIST_DIRECTORIES true RELATIVE "${folder}" "${folder}/*")
    foreach(entry IN LISTS entries)
      if(NOT entry IN_LIST keep)
        file(REMOVE_RECURSE "${folder}/${entry}")
      endif()
    endforeach()
  endfunction()

  get_filename_component(library_name "${VVR_LIBRARY}" NAME)
  set(netlib_files "")
  if(DEFINED VVR_NETLIB AND NOT VVR_NETLIB STREQUAL "")
    list(APPEND netlib_files "${VVR_NETLIB}")
    # A DLL carries its signature inside itself; a shared object has it in a file beside it.
    if(VVR_NETLIB MATCHES "\\.dll$")
    elseif(EXISTS "${VVR_NETLIB}.p7s")
      list(APPEND netlib_files "${VVR_NETLIB}.p7s")
    else()
      message(WARNING "${VVR_NETLIB} has no signature beside it; the service will refuse it")
    endif()
  endif()

  string(REPLACE "\n" ";" lines "${listing}")
  set(codes "")
  foreach(line IN LISTS lines)
    if(line STREQUAL "")
      continue()
    endif()
    if(NOT line MATCHES "^([^\t]+)\t([^\t]+)$")
      message(FATAL_ERROR "EditionTrees.cmake: unexpected line from ${VVR_EDITION_LIST}: '${line}'")
    endif()
    set(code "${CMAKE_MATCH_1}")
    set(host "${CMAKE_MATCH_2}")
    vvr_check_plain_name("product code" "${code}")
    vvr_check_plain_name("host executable name" "${host}")
    if(code IN_LIST codes)
      message(FATAL_ERROR "EditionTrees.cmake: two editions have the product code '${code}'")
    endif()
    list(APPEND codes "${code}")

    set(tree "${VVR_TREES}/${code}")
    file(MAKE_DIRECTORY "${tree}/VevovuRerera")
    vvr_copy_into_tree("${VVR_HOST}" "${tree}/${host}")
    vvr_copy_into_tree("${VVR_LIBRARY}" "${tree}/VevovuRerera/${library_name}")
    set(top "${host};VevovuRerera")
    foreach(file IN LISTS netlib_files)
      get_filename_component(name "${file}" NAME)
      vvr_copy_into_tree("${file}" "${tree}/${name}")
      list(APPEND top "${name}")
    endforeach()
    # What an earlier deployment file or build left behind goes, so a tree holds exactly this
    # build's files (a stale host name would make detection find the wrong edition).
    vvr_prune("${tree}" "${top}")
    vvr_prune("${tree}/VevovuRerera" "${library_name}")
  endforeach()
  vvr_prune("${VVR_TREES}" "${codes}")
  file(TOUCH "${VVR_STAMP}")
else()
  include_guard(GLOBAL)

  add_executable(vvr_edition_list "${PROJECT_SOURCE_DIR}/tools/host/edition_list.cpp")
  target_include_directories(vvr_edition_list PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(vvr_edition_list PRIVATE edition platform)
  vvr_warnings(vvr_edition_list)

  set(VVR_EDITION_TREES_DIR "${CMAKE_BINARY_DIR}/editions")
  set(stamp "${CMAKE_CURRENT_BINARY_DIR}/edition_trees.stamp")
  set(netlib_argument "")
  set(netlib_dependency "")
  set(emulator_argument "")
  if(VVR_EDITION_LIST_EMULATOR)
    set(emulator_argument "-DVVR_EMULATOR=${VVR_EDITION_LIST_EMULATOR}")
  endif()
  if(TARGET netlib)
    set(netlib_argument "-DVVR_NETLIB=$<TARGET_FILE:netlib>")
    set(netlib_dependency netlib)
  endif()
  add_custom_command(
    OUTPUT "${stamp}"
    COMMAND "${CMAKE_COMMAND}" "-DVVR_EDITION_LIST=$<TARGET_FILE:vvr_edition_list>"
            "-DVVR_HOST=$<TARGET_FILE:vevovurerera-host>"
            "-DVVR_LIBRARY=$<TARGET_FILE:VevovuRerera>" ${netlib_argument} ${emulator_argument}
            "-DVVR_TREES=${VVR_EDITION_TREES_DIR}" "-DVVR_STAMP=${stamp}"
            -P "${CMAKE_CURRENT_LIST_FILE}"
    DEPENDS vvr_edition_list vevovurerera-host VevovuRerera ${netlib_dependency}
            "${CMAKE_CURRENT_LIST_FILE}"
    COMMENT "Laying out the edition trees in ${VVR_EDITION_TREES_DIR}"
    VERBATIM)
  add_custom_target(edition_trees ALL DEPENDS "${stamp}")
endif()
