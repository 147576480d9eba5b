# The Windows build: the same sources as the Linux one over the Win32 implementation of the
# platform seam. What has no Windows counterpart (the socket stand-in for windows, the SQLite
# registry, the network library over libcurl, the reference back end) is left out; the tests run
# under Wine through the cross-compiling emulator.

enable_language(RC)
find_package(Threads REQUIRED)
include(DevkitSigning)
include(VersionResource)

# Static runtimes: a binary runs from any folder without the compiler's DLLs beside it.
add_link_options(-static -static-libgcc -static-libstdc++)

# cJSON, compiled for the target from Debian's source package as scripts/setup unpacked it
# (Debian's patches applied).
set(VEVOVURERERA_CJSON_SOURCE_DIR "${PROJECT_SOURCE_DIR}/build/third_party/cjson"
    CACHE PATH "cJSON sources unpacked by scripts/setup win32")
if(NOT EXISTS "${VEVOVURERERA_CJSON_SOURCE_DIR}/cJSON.c")
  message(FATAL_ERROR "no cJSON sources in ${VEVOVURERERA_CJSON_SOURCE_DIR}: run scripts/setup win32")
endif()
add_library(vvr_cjson STATIC "${VEVOVURERERA_CJSON_SOURCE_DIR}/cJSON.c")
set(vvr_cjson_include "${CMAKE_BINARY_DIR}/third_party/include")
file(MAKE_DIRECTORY "${vvr_cjson_include}/cjson")
configure_file("${VEVOVURERERA_CJSON_SOURCE_DIR}/cJSON.h" "${vvr_cjson_include}/cjson/cJSON.h"
               COPYONLY)
target_include_directories(vvr_cjson SYSTEM PUBLIC "${vvr_cjson_include}")
# Linked into our DLL, whose only exports are its own three.
target_compile_definitions(vvr_cjson PUBLIC CJSON_HIDE_SYMBOLS)

# RapidJSON is headers only: the host's copy, reached through a folder that holds nothing else,
# so that no header of the host's C library comes along.
set(vvr_rapidjson_include "${CMAKE_BINARY_DIR}/third_party/rapidjson-include")
find_path(VEVOVURERERA_RAPIDJSON_DIR rapidjson/reader.h PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH
          REQUIRED)
file(MAKE_DIRECTORY "${vvr_rapidjson_include}")
file(CREATE_LINK "${VEVOVURERERA_RAPIDJSON_DIR}/rapidjson" "${vvr_rapidjson_include}/rapidjson"
     SYMBOLIC)
file(WRITE "${CMAKE_BINARY_DIR}/third_party/rapidjson-config/RapidJSONConfig.cmake"
     "set(RAPIDJSON_INCLUDE_DIRS \"${vvr_rapidjson_include}\")\n")
set(RapidJSON_DIR "${CMAKE_BINARY_DIR}/third_party/rapidjson-config" CACHE PATH "" FORCE)

# The folders ask pkg-config for the libraries they link; for the target those are the builds
# above, under the same imported names.
function(pkg_check_modules prefix)
  if(NOT "libcjson" IN_LIST ARGN)
    message(FATAL_ERROR "no Windows build of ${ARGN}")
  endif()
  if(NOT TARGET PkgConfig::${prefix})
    add_library(PkgConfig::${prefix} INTERFACE IMPORTED)
    target_link_libraries(PkgConfig::${prefix} INTERFACE vvr_cjson)
  endif()
endfunction()

add_subdirectory(platform)
add_subdirectory(base)
foreach(subsystem IN ITEMS edition mid stat ipc net config mainwnd)
  add_subdirectory(${subsystem})
endforeach()
# The network library over WinHTTP, RavArovud.dll.
add_subdirectory(netlib)
# Detection looks for the host's whole file name, and Windows programs end in ".exe".
target_compile_definitions(edition PRIVATE "VVR_EXE_SUFFIX=L\".exe\"")

# The service: the tray client and the exports, named by the module-definition file, with a
# version resource. No C++ runtime DLL: the runtimes are linked in.
set(entry_dir "${PROJECT_SOURCE_DIR}/entry")
add_library(entry STATIC "${entry_dir}/tray_client_base.cpp"
                         "${entry_dir}/vevovu_rerera_tray_client.cpp" "${entry_dir}/mid2_forward.cpp")
target_include_directories(entry PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(entry PUBLIC mainwnd stat edition mid base platform)
vvr_warnings(entry)
add_library(VevovuRerera SHARED "${entry_dir}/exports.cpp" "${entry_dir}/VevovuRerera.def")
target_link_libraries(VevovuRerera PRIVATE entry)
vvr_warnings(VevovuRerera)
set_target_properties(VevovuRerera PROPERTIES PREFIX "" OUTPUT_NAME VevovuRerera)
vvr_version_resource(VevovuRerera)

# The host program, as on Linux: loads VevovuRerera\\VevovuRerera.dll from its own folder.
add_executable(vevovurerera-host "${PROJECT_SOURCE_DIR}/tools/host/main.cpp")
target_include_directories(vevovurerera-host PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_definitions(vevovurerera-host PRIVATE VVR_PROJECT_VERSION="${PROJECT_VERSION}")
target_link_libraries(vevovurerera-host PRIVATE net edition base platform)
vvr_warnings(vevovurerera-host)
vvr_version_resource(vevovurerera-host)

# The client library for product processes, and the command-line tool without the reference
# back end, which runs on Linux.
file(GLOB client_sources CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/client/*.cpp")
add_library(client STATIC ${client_sources})
target_include_directories(client PUBLIC ${PROJECT_SOURCE_DIR} "${PROJECT_SOURCE_DIR}/client/include")
target_link_libraries(client PUBLIC ipc)
vvr_warnings(client)

file(GLOB cli_sources CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/tools/cli/*.cpp")
add_executable(vevovurerera ${cli_sources}
                            "${PROJECT_SOURCE_DIR}/tools/backend/serve_command_unavailable.cpp")
target_include_directories(vevovurerera PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_definitions(vevovurerera PRIVATE VVR_PROJECT_VERSION="${PROJECT_VERSION}")
target_link_libraries(vevovurerera PRIVATE client config net stat edition mid base platform vvr_cjson)
vvr_warnings(vevovurerera)
vvr_version_resource(vevovurerera)

# Edition trees under build/win32/editions/<code>/; the edition list runs under Wine.
set(VVR_EDITION_LIST_EMULATOR "${CMAKE_CROSSCOMPILING_EMULATOR}")
include(EditionTrees)

if(VEVOVURERERA_TESTS)
  enable_testing()
  add_subdirectory(tests/win32)
  add_subdirectory(tests/win32e2e)
endif()
