// Private to the Win32 implementation: windows_headers.h for files that also use the window
// system's seam (platform/ui.h), whose message numbers are constants of the same names and
// values as the Windows macros, which therefore go.

#ifndef VVR_PLATFORM_WIN32_WINDOWS_UI_HEADERS_H_
#define VVR_PLATFORM_WIN32_WINDOWS_UI_HEADERS_H_

#include "platform/win32/windows_headers.h"

#undef WM_CLOSE
#undef WM_COPYDATA
#undef WM_CREATE
#undef WM_DESTROY
#undef WM_QUIT
#undef WM_TIMER
#undef WM_USER

#endif  // VVR_PLATFORM_WIN32_WINDOWS_UI_HEADERS_H_
