// Private to the Win32 implementation: <windows.h> without the macros whose names the seam's
// own functions carry (CreateWindow, SendMessage, ReplaceFile, ...). Every file here includes
// this in place of <windows.h>, before the seam's headers.

#ifndef VVR_PLATFORM_WIN32_WINDOWS_HEADERS_H_
#define VVR_PLATFORM_WIN32_WINDOWS_HEADERS_H_

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef UNICODE
#define UNICODE
#endif

// winsock2.h first: windows.h would otherwise bring the old winsock.h along.
#include <winsock2.h>

#include <windows.h>

#undef CreateWindow
#undef DefWindowProc
#undef DispatchMessage
#undef FindWindow
#undef GetMessage
#undef PostMessage
#undef RegisterWindowMessage
#undef ReplaceFile
#undef SendMessage

#endif  // VVR_PLATFORM_WIN32_WINDOWS_HEADERS_H_
