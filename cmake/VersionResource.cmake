# The version stamp of our Windows binaries: a VERSIONINFO resource, the form in which Windows
# programs read a file's version (platform/win32/file_version_win32.cpp reads it back).
#
#   vvr_version_resource(<target> [TEXT "x, y, z, w"])
#
# adds a generated resource script with the numeric version of the enclosing project
# (PROJECT_VERSION_MAJOR, _MINOR, _PATCH, _TWEAK; a missing part counts as 0) and, in the string
# table of US English and Unicode, the FileVersion text: TEXT when given, else the four numbers
# joined by ", ".

function(vvr_version_resource target)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "TEXT" "")
  set(words "")
  foreach(part MAJOR MINOR PATCH TWEAK)
    if("${PROJECT_VERSION_${part}}" STREQUAL "")
      list(APPEND words 0)
    else()
      list(APPEND words ${PROJECT_VERSION_${part}})
    endif()
  endforeach()
  list(JOIN words "," numbers)
  list(JOIN words ", " text)
  if(DEFINED ARG_TEXT)
    set(text "${ARG_TEXT}")
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    set(file_type 0x1)
    set(suffix ".exe")
  else()
    set(file_type 0x2)
    set(suffix ".dll")
  endif()
  get_target_property(output_name ${target} OUTPUT_NAME)
  if(NOT output_name)
    set(output_name ${target})
  endif()
  set(script "${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc")
  file(CONFIGURE OUTPUT "${script}" @ONLY CONTENT [=[
1 VERSIONINFO
FILEVERSION @numbers@
PRODUCTVERSION @numbers@
FILEFLAGSMASK 0x3f
FILEFLAGS 0x0
FILEOS 0x40004
FILETYPE @file_type@
FILESUBTYPE 0x0
BEGIN
  BLOCK "StringFileInfo"
  BEGIN
    BLOCK "040904b0"
    BEGIN
      VALUE "FileVersion", "@text@"
      VALUE "ProductName", "VevovuRerera"
      VALUE "OriginalFilename", "@output_name@@suffix@"
    END
  END
  BLOCK "VarFileInfo"
  BEGIN
    VALUE "Translation", 0x409, 1200
  END
END
]=])
  target_sources(${target} PRIVATE "${script}")
endfunction()
