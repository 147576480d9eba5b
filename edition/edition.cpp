#include "edition/edition.h"

#include <cwchar>

#include "edition/service_names.h"
#include "platform/clock.h"
#include "platform/module.h"
#include "platform/paths.h"

namespace {

using vvr::EditionRow;

std::wstring Text(const wchar_t* value) {
  return value != nullptr ? value : L"";
}

// An empty name has to be refused before the join: the path could then stand for the folder
// itself, and the row would match wherever the folder exists.
bool FileIn(const std::wstring& folder, const wchar_t* name) {
  return name != nullptr && *name != L'\0' &&
         vvr::platform::PathExists(vvr::platform::JoinPath(folder, name));
}

std::wstring RoleOf(int levels, const wchar_t* EditionRow::*role) {
  const EditionRow* row = DetectEditionRow(levels);
  return row != nullptr ? Text(row->*role) : std::wstring();
}

}  // namespace

// With `levels` 1, C:\Host\bin\x.dll loses x.dll and then bin, giving C:\Host; 0 stops at
// C:\Host\bin. Climbing past the top gives an empty string.
std::wstring GetHostFolder(int levels) {
  if (levels < 0) {
    return std::wstring();
  }
  std::wstring folder = vvr::platform::ThisModulePath();
  // The first removal drops the library's own file name, each further one climbs a folder.
  for (int i = 0; i <= levels; ++i) {
    if (!vvr::platform::RemoveLastComponent(&folder)) {
      return std::wstring();
    }
  }
  return folder;
}

// The result points into the deployment's table, so callers must not free it; null means no
// edition was detected.
const EditionRow* DetectEditionRow(int levels) {
  if (levels < 0) {
    return nullptr;
  }
  std::wstring folder = GetHostFolder(levels);
  if (folder.empty()) {
    return nullptr;
  }
  // Rows are in ascending id, so when two editions' hosts share a folder the lower id wins.
  for (const EditionRow& row : vvr::CurrentDeployment().editions) {
    if (FileIn(folder, row.hostExe) || FileIn(folder, row.altHostExe)) {
      return &row;
    }
  }
  return nullptr;
}

// Row ids are above 0, which leaves 0 free to mean that none was detected.
int DetectEdition(int levels) {
  const EditionRow* row = DetectEditionRow(levels);
  return row != nullptr ? row->id : 0;
}

std::wstring GetHostExecutableName(int levels) {
  return RoleOf(levels, &EditionRow::hostExe);
}
std::wstring GetAltHostExecutableName(int levels) {
  return RoleOf(levels, &EditionRow::altHostExe);
}
std::wstring GetProductCode(int levels) {
  return RoleOf(levels, &EditionRow::productCode);
}
std::wstring GetDataFolderName(int levels) {
  return RoleOf(levels, &EditionRow::dataFolder);
}
std::wstring GetRegistryKey(int levels) {
  return RoleOf(levels, &EditionRow::registryKey);
}
std::wstring GetSingleInstanceMutexName(int levels) {
  return RoleOf(levels, &EditionRow::mutexName);
}
std::wstring GetMainWndClassName(int levels) {
  return RoleOf(levels, &EditionRow::mainWndClass);
}
std::wstring GetStubWndClassPrefix(int levels) {
  return RoleOf(levels, &EditionRow::stubWndPrefix);
}
std::wstring GetVersionDetailUrl(int levels) {
  return RoleOf(levels, &EditionRow::detailUrl);
}
std::wstring GetStatisticsUrlTemplate(int levels) {
  return RoleOf(levels, &EditionRow::statUrl);
}

std::wstring GetModuleListUrl(int levels) {
  std::wstring url = RoleOf(levels, &EditionRow::moduleListUrl);
  // Without this check an unknown edition would yield a bare "?t=..." instead of an empty string.
  if (url.empty()) {
    return url;
  }
  vvr::platform::LocalTime now = vvr::platform::Clock().Now();
  wchar_t suffix[64];
  // The text changes once a minute: day 2 of month 1 in 2030 at 03:04 gives "?t=2030010203:04".
  swprintf(suffix, sizeof(suffix) / sizeof(suffix[0]), L"?t=%04d%02d%02d%02d:%02d", now.year,
           now.month, now.day, now.hour, now.minute);
  return url + suffix;
}

vvr::PidHive GetPidHive(int levels) {
  const EditionRow* row = DetectEditionRow(levels);
  return row != nullptr ? row->pidHive : vvr::PidHive::kLocalMachine;
}

bool IsDataDirectoryInLocalAppData(int levels) {
  const EditionRow* row = DetectEditionRow(levels);
  return row != nullptr && row->dataDirInLocalAppData;
}

bool IsHostSettingsInLocalAppData(int levels) {
  const EditionRow* row = DetectEditionRow(levels);
  return row != nullptr && row->settingsInLocalAppData;
}

std::wstring GetHostSettingsFileName(int levels) {
  std::wstring name = RoleOf(levels, &EditionRow::settingsFile);
  return name.empty() ? vvr::kDefaultSettingsFile : name;
}

// A null field comes back as an empty string; the fallback to the data folder is not applied here.
std::wstring GetStatisticsFolderName(int levels) {
  return RoleOf(levels, &EditionRow::statFolder);
}
std::wstring GetStatisticsFileName(int levels) {
  return RoleOf(levels, &EditionRow::statFile);
}

// Goes by an exact, case-sensitive product code and never probes the disk.
std::wstring GetOemExecutableName(const std::wstring& productCode) {
  for (const EditionRow& row : vvr::CurrentDeployment().editions) {
    if (row.productCode != nullptr && productCode == row.productCode) {
      return Text(row.oemExe);
    }
  }
  return std::wstring();
}
