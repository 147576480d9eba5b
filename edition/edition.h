// Which edition of the product family the service serves, and that edition's values. The
// edition is the one whose host executable lies `levels` folders above the library's own
// folder; detection runs afresh on every call, so an installation that changes under a running
// service is seen at once. Every getter returns an empty string when no edition is detected or
// the edition has no value for the role. Any thread may call these.

#ifndef VVR_EDITION_EDITION_H_
#define VVR_EDITION_EDITION_H_

#include <string>

#include "edition/deployment.h"

// The detected edition's id, or 0 when none is found (or `levels` is negative).
int DetectEdition(int levels);

// The detected edition's row, or null.
const vvr::EditionRow* DetectEditionRow(int levels);

// The folder detection looks in: the library's folder with `levels` more components removed.
// Empty when `levels` is negative or the path runs out.
std::wstring GetHostFolder(int levels);

std::wstring GetHostExecutableName(int levels);
std::wstring GetAltHostExecutableName(int levels);
std::wstring GetProductCode(int levels);
std::wstring GetDataFolderName(int levels);
std::wstring GetRegistryKey(int levels);
std::wstring GetSingleInstanceMutexName(int levels);
std::wstring GetMainWndClassName(int levels);
std::wstring GetStubWndClassPrefix(int levels);
std::wstring GetVersionDetailUrl(int levels);
// The module-list URL with the minute's suffix "?t=YYYYMMDDhh:mm" of the local time, so that
// caches between the service and the CDN miss at most once a minute. Empty stays empty.
std::wstring GetModuleListUrl(int levels);
std::wstring GetStatisticsUrlTemplate(int levels);

vvr::PidHive GetPidHive(int levels);
bool IsDataDirectoryInLocalAppData(int levels);
bool IsHostSettingsInLocalAppData(int levels);
// The host settings file's name; "config.ini" when the edition names none.
std::wstring GetHostSettingsFileName(int levels);
// The statistics folder and file names, or empty when the edition has no pair of its own.
std::wstring GetStatisticsFolderName(int levels);
std::wstring GetStatisticsFileName(int levels);

// The OEM executable name of the edition whose product code is exactly `productCode`.
std::wstring GetOemExecutableName(const std::wstring& productCode);

#endif  // VVR_EDITION_EDITION_H_
