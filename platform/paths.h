// Where the service keeps things on this machine, and the few path operations it needs.
// Every folder is read from the environment at each call, so a test's sandbox takes effect
// without restarting the process.

#ifndef VVR_PLATFORM_PATHS_H_
#define VVR_PLATFORM_PATHS_H_

#include <string>
#include <string_view>

#include "platform/status.h"

namespace vvr::platform {

// The per-user roaming application-data folder (Application Data). Empty when no home is known.
std::wstring RoamingAppDataDir();
// The per-user local application-data folder (Local Application Data).
std::wstring LocalAppDataDir();
// The machine-wide folder: the local-machine registry hive and trusted certificates live here.
std::wstring MachineDir();

// The folder of this user's desktop session: named mutexes, published windows and the
// profile write lock live here. The service, the client library and the tools all find it
// here, the same way. Here it is "vevovurerera" in XDG_RUNTIME_DIR, else a folder of this
// machine's in the user's own cache folder, never one in a folder other users may write to.
// Created with mode 0700 when missing. Fails when it exists but is a link, belongs to another
// user or is open to others, since everything in it is trusted.
Status RuntimeDir(std::wstring* out);

#ifdef _WIN32
inline constexpr wchar_t kPathSeparator = L'\\';
#else
inline constexpr wchar_t kPathSeparator = L'/';
#endif

// `dir` and `name` joined by exactly one separator; `name` alone when `dir` is empty.
std::wstring JoinPath(std::wstring_view dir, std::wstring_view name);
// Removes the last component and its separator ("a/b/c" -> "a/b", "/a" -> "/"). Returns false,
// changing nothing, when there is no component left to remove.
bool RemoveLastComponent(std::wstring* path);
// The last component ("a/b/c.so" -> "c.so").
std::wstring FileNameOf(std::wstring_view path);
// `name` with its extension (from the last '.', if any) replaced by `suffix`.
std::wstring ReplaceExtension(std::wstring_view name, std::wstring_view suffix);

bool PathExists(std::wstring_view path);
bool IsDirectory(std::wstring_view path);
// Creates `path` and any missing parents. Each folder made is this user's alone (0700 here,
// whatever the umask): the service's folders hold one user's configuration, clients and log.
// Folders that exist already keep their mode. Succeeds when `path` is a folder already.
Status CreateDirectories(std::wstring_view path);
// As CreateDirectories, for machine-wide folders: each folder made may be read by every user
// and written by its owner alone (0755 here, whatever the umask).
Status CreateSharedDirectories(std::wstring_view path);

}  // namespace vvr::platform

#endif  // VVR_PLATFORM_PATHS_H_
