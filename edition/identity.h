// The identity of the host product and this library, and the paths of the host's per-user
// files. Every function takes the `levels` of edition detection and passes it on; an empty
// result means the value is not available. None of them logs.

#ifndef VVR_EDITION_IDENTITY_H_
#define VVR_EDITION_IDENTITY_H_

#include <cstddef>
#include <string>

#include "edition/deployment.h"
#include "platform/registry.h"

// The host product's id: the "PID" value under the edition's registry key, read from the hive
// the edition names, with that hive's validation of the stored bytes.
std::wstring GetProductId(int levels);
// The product id that the raw "PID" value gives, judged as the reader of `hive` judges it: the
// user hive takes up to 260 bytes of any type as a text of at most 129 UTF-16 units; the machine
// hive takes only a NUL-terminated text value of at most 520 bytes. Empty when refused.
std::wstring ProductIdFromValue(const vvr::platform::RegValue& value, vvr::PidHive hive);
// The file version text of the host executable (or of its alternate name).
std::wstring GetHostVersion(int levels);
// The file version text of this library's own file.
std::wstring GetModuleVersion();

// The identity values, computed once per process by whichever thread asks first and kept
// for the life of the process, also when empty. Safe from any thread.
std::wstring GetCachedApp();
std::wstring GetCachedAppVer();
std::wstring GetCachedPid();
std::wstring GetCachedModVer();

// The characters of each buffer GetCachedMid and GetCachedMid2 point to, NUL included.
inline constexpr size_t kIdentityBufferChars = 256;
// `mid` and `mid2`, cached as the values above; each points to a NUL-terminated buffer of
// kIdentityBufferChars characters that lives as long as the process and never changes after
// the first call. Empty text when the identifier could not be made. Safe from any thread.
const wchar_t* GetCachedMid();
const wchar_t* GetCachedMid2();

// The host product's per-user data folder, created (with its parents) when missing.
std::wstring GetDataDirectory(int levels);
// The host settings file; its folder is created when missing, the file is not.
std::wstring GetHostSettingsFilePath(int levels);
// The statistics settings file, always under the roaming application-data folder; its folder
// is created when missing.
std::wstring GetStatisticsSettingsFilePath(int levels);

// low + r / 32768 * (high - low) for one draw r of the C runtime's generator, truncated toward
// zero: for high > low a value in [low, high).
int RandomBetween(int high, int low);

#endif  // VVR_EDITION_IDENTITY_H_
