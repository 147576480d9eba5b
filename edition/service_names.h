// The names the service and its tools share: the folder the service keeps in an edition's data
// directory and the files in it, the host settings' section and key it writes, and the quit
// message. The service writes by these names and the tools read by them, so they are spelt
// here only.

#ifndef VVR_EDITION_SERVICE_NAMES_H_
#define VVR_EDITION_SERVICE_NAMES_H_

namespace vvr {

// <data directory>/VevovuRerera holds the cache, the registration file and netlib.state.
inline constexpr wchar_t kKeptFolder[] = L"VevovuRerera";
// The cache: the module list, the all configuration and the slow configuration.
inline constexpr wchar_t kVersionCacheFile[] = L"ver.json";
inline constexpr wchar_t kAllCacheFile[] = L"cfg.json";
inline constexpr wchar_t kSlowCacheFile[] = L"slowcfg.json";
// The ids strings of the registered clients, one key each in one section.
inline constexpr wchar_t kRegistrationFile[] = L"regclient.dat";
inline constexpr wchar_t kRegistrationSection[] = L"VevovuRereraIDS";

// The host settings file, when the edition names none, and what the service keeps in it: the
// flag set while a download of the all configuration is due.
inline constexpr wchar_t kDefaultSettingsFile[] = L"config.ini";
inline constexpr wchar_t kSettingsSection[] = L"VevovuRerera";
inline constexpr wchar_t kPhpRequestKey[] = L"PhpRequest";

// The registered message that closes every running service of the desktop session.
inline constexpr wchar_t kQuitMessageName[] = L"kestrel_update_quit";

}  // namespace vvr

#endif  // VVR_EDITION_SERVICE_NAMES_H_
