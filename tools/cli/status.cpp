// vevovurerera status: what the service keeps for one edition, shown plainly. It only reads:
// the folders are worked out without the service's own path helpers, which create what is
// missing, and every file is taken as hostile input, so a damaged one is shown as such.

#include <cjson/cJSON.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "base/file_util.h"
#include "edition/deployment.h"
#include "edition/oem_host_override.h"
#include "edition/service_names.h"
#include "net/net_library_outcome.h"
#include "platform/ini.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "platform/ui.h"
#include "tools/cli/command.h"
#include "tools/cli/edition_choice.h"
#include "tools/cli/output.h"

namespace vvr::cli {
namespace {

namespace fs = std::filesystem;

constexpr char kUsage[] =
    "Usage: vevovurerera status [--edition CODE] [--json]\n"
    "\n"
    "Shows what the service of one edition keeps, without changing anything: its data\n"
    "folder; whether the service runs (its window is published); what became of the network\n"
    "library at the service's last start (\"network library: refused: REASON\", from\n"
    "netlib.state); the back-end addresses in effect (the edition's, or the OEM override's\n"
    "where it is on); the module list's versions with \"t\" and \"t2\" (ver.json); each cached\n"
    "entry with the size of its text (cfg.json); each slow entry with its checksum\n"
    "(slowcfg.json); the ids strings of the registration file with 1 (expected at the next\n"
    "start) or 0, marked unknown when the module list does not hold them (regclient.dat);\n"
    "the flag \"PhpRequest\" of the host settings file (1 while an all-configuration download\n"
    "is due); and each file's size and time of last change. A file the service could not use\n"
    "is shown as missing, empty, too large or corrupt, with the reason. Names are written as\n"
    "`reg list` writes them: backslash, tab, line feed and carriage return escaped; the\n"
    "data folder and the network library's line keep their backslashes (a Windows path's\n"
    "separators) and escape the other three.\n"
    "\n"
    "The edition is the one the tool is installed in (its host executable one folder above\n"
    "the tool's own folder, or beside it); --edition chooses it by its product code.\n"
    "With --json, prints one object instead (\"format\": 1; docs/guide.md describes every\n"
    "member).\n"
    "\n"
    "The exit code tells whether the service runs, so that status serves as a health check;\n"
    "files missing or damaged do not change it.\n"
    "\n"
    "Exit codes:\n"
    "  0  shown; the service runs\n"
    "  1  no edition found beside the tool and none given\n"
    "  2  a wrong command line (an unknown product code, say)\n"
    "  3  shown; the service does not run\n";

constexpr int kExitNotRunning = 3;

// One file the service keeps, as read.
struct KeptFile {
  std::string name;
  std::string path;
  std::string state;    // "ok", "missing", "empty", "too large", "unreadable", "corrupt"
  std::string problem;  // why it is corrupt
  std::optional<uintmax_t> size;
  std::string modified;     // local time, "YYYY-MM-DD hh:mm:ss"
  std::string modifiedIso;  // the same in ISO 8601 with the offset: "YYYY-MM-DDThh:mm:ss+hh:mm"
  // Holds content only after a successful read. The readers below look at the state first and use
  // this only when it is "ok".
  std::string text;
};

// The local time of `when` as text and in ISO 8601 with its offset from UTC.
void LocalTime(fs::file_time_type when, std::string* text, std::string* iso) {
  auto system = std::chrono::file_clock::to_sys(when);
  std::time_t seconds = std::chrono::system_clock::to_time_t(system);
  const std::tm* local = std::localtime(&seconds);  // the tool has one thread
  if (local == nullptr) {
    return;
  }
  char buffer[40];
  std::strftime(buffer, sizeof(buffer), "%Y-%m-%d %H:%M:%S", local);
  *text = buffer;
  std::strftime(buffer, sizeof(buffer), "%Y-%m-%dT%H:%M:%S%z", local);
  // strftime gives the offset as +hhmm; ISO 8601's extended form, as JSON readers take it,
  // wants +hh:mm.
  std::string withColon = buffer;
  if (withColon.size() >= 5) {
    withColon.insert(withColon.size() - 2, ":");
  }
  *iso = withColon;
}

KeptFile ReadKept(const std::string& name, const std::string& path) {
  KeptFile file{name, path, "ok", "", std::nullopt, "", "", ""};
  std::error_code error;
  fs::path where(path);
  if (path.empty() || !fs::exists(where, error)) {
    file.state = "missing";
    return file;
  }
  if (!fs::is_regular_file(where, error)) {
    file.state = "unreadable";
    file.problem = "not a regular file";
    return file;
  }
  file.size = fs::file_size(where, error);
  fs::file_time_type modified = fs::last_write_time(where, error);
  if (!error) {
    LocalTime(modified, &file.modified, &file.modifiedIso);
  }
  if (file.size == 0u) {
    file.state = "empty";
    return file;
  }
  if (file.size && *file.size >= kMaxWholeFileSize) {
    file.state = "too large";
    file.problem = "the service does not read a file of 5 MiB or more";
    return file;
  }
  std::ifstream in(where, std::ios::binary);
  file.text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) {
    file.state = "unreadable";
    file.text.clear();
  }
  return file;
}

// Changes only the state and the reason; size and time stay, so a corrupt file is still shown with
// both.
void MarkCorrupt(KeptFile* file, std::string problem) {
  file->state = "corrupt";
  file->problem = std::move(problem);
}

// The file's JSON object, or null with the file marked corrupt. `strict` refuses text after
// the value, as the slow-configuration reader does; the other documents ignore it.
JsonTree ParseObject(KeptFile* file, bool strict) {
  // Leaves the record alone, so that "missing" or "too large" is not replaced by "corrupt".
  if (file->state != "ok") {
    return nullptr;
  }
  const char* end = nullptr;
  // The length is passed along, so the parser does not depend on a terminator. The final false
  // lets it stop after the first value, and end then points just behind that value.
  JsonTree root(cJSON_ParseWithLengthOpts(file->text.data(), file->text.size(), &end, false));
  if (!root) {
    MarkCorrupt(file, "not JSON");
    return nullptr;
  }
  // A bare number or an array is valid JSON but has no named members for the readers to list.
  if (!cJSON_IsObject(root.get())) {
    MarkCorrupt(file, "not a JSON object");
    return nullptr;
  }
  if (strict) {
    // What is left after the value may be white space only: a closing line feed passes, while
    // {"a":1} followed by an x makes the file corrupt.
    std::string_view rest(end, file->text.data() + file->text.size() - end);
    if (rest.find_first_not_of(" \t\r\n") != std::string_view::npos) {
      MarkCorrupt(file, "text after the JSON object");
      return nullptr;
    }
  }
  return root;
}

// "errno" must be 0 in a cache file: the service refuses the file otherwise.
bool ErrnoIsZero(KeptFile* file, const cJSON* root) {
  const cJSON* number = cJSON_GetObjectItemCaseSensitive(root, "errno");
  // A missing member comes back as null, which cJSON_IsNumber answers with false, so one test
  // covers both. The text "0" in quotes is refused too.
  if (!cJSON_IsNumber(number) || number->valuedouble != 0) {
    MarkCorrupt(file, "\"errno\" is missing or not 0");
    return false;
  }
  return true;
}

struct Version {
  std::string name;
  long long version;
};
struct Entry {
  std::string ids;
  size_t size;
};
struct SlowEntry {
  std::string key;
  std::optional<std::string> checksum;
};
struct Registration {
  std::string ids;
  std::string value;
  std::optional<bool> known;  // whether the module list holds it; unknown without a list
};

// All or nothing: a single member that is not a number marks the file corrupt and drops the
// versions collected so far. An empty object is fine and gives an empty list.
std::vector<Version> ReadVersions(KeptFile* file) {
  std::vector<Version> versions;
  JsonTree root = ParseObject(file, false);
  if (!root) {
    return versions;
  }
  for (const cJSON* member = root->child; member != nullptr; member = member->next) {
    if (member->string == nullptr || !cJSON_IsNumber(member)) {
      // The name comes from the file, so it is escaped to keep the message on one line.
      MarkCorrupt(file,
                  "member '" + OneLine(member->string ? member->string : "") + "' is not a number");
      return {};
    }
    // Any fraction is cut off: 3.7 is shown as 3.
    versions.push_back({member->string, static_cast<long long>(member->valuedouble)});
  }
  return versions;
}

// Each member other than "errno" is an entry, whatever its type. If "errno" is not 0, the list
// stays empty and the file is marked corrupt.
std::vector<Entry> ReadEntries(KeptFile* file) {
  std::vector<Entry> entries;
  JsonTree root = ParseObject(file, false);
  if (!root || !ErrnoIsZero(file, root.get())) {
    return entries;
  }
  for (const cJSON* member = root->child; member != nullptr; member = member->next) {
    if (member->string == nullptr || std::string_view(member->string) == "errno") {
      continue;
    }
    // The size is that of the value printed again without spaces, not of its text in the file: the
    // string "ab" counts 4 bytes with its quotes. cJSON allocated the buffer, so cJSON_free has to
    // release it.
    std::unique_ptr<char, decltype(&cJSON_free)> text(cJSON_PrintUnformatted(member), &cJSON_free);
    entries.push_back({member->string, text ? std::string_view(text.get()).size() : 0});
  }
  return entries;
}

// Lists the members apart from "errno" and "crc32", and looks up each one's checksum under its own
// name in the "crc32" object.
std::vector<SlowEntry> ReadSlowEntries(KeptFile* file) {
  std::vector<SlowEntry> entries;
  JsonTree root = ParseObject(file, true);
  if (!root || !ErrnoIsZero(file, root.get())) {
    return entries;
  }
  const cJSON* checksums = cJSON_GetObjectItemCaseSensitive(root.get(), "crc32");
  // No "crc32" at all is accepted and leaves each entry without a checksum; one of another type
  // makes the file corrupt.
  if (checksums != nullptr && !cJSON_IsObject(checksums)) {
    MarkCorrupt(file, "\"crc32\" is not an object");
    return entries;
  }
  for (const cJSON* member = root->child; member != nullptr; member = member->next) {
    std::string_view key = member->string != nullptr ? member->string : "";
    if (key.empty() || key == "errno" || key == "crc32") {
      continue;
    }
    SlowEntry entry{std::string(key), std::nullopt};
    // cJSON's lookup returns null when given null, so the chain needs no checks between its steps.
    // With "crc32":{"k":{"o":"1a"}} the entry k gets "1a"; if any link is absent, the checksum
    // stays unset.
    const cJSON* record = cJSON_GetObjectItemCaseSensitive(checksums, member->string);
    const cJSON* o = cJSON_GetObjectItemCaseSensitive(record, "o");
    if (cJSON_IsString(o)) {
      entry.checksum = o->valuestring;
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::vector<Registration> ReadRegistrations(const KeptFile& file) {
  std::vector<Registration> registrations;
  if (file.state != "ok") {
    return registrations;
  }
  const std::string section = platform::WideToUtf8(kRegistrationSection);
  for (const std::string& line : platform::IniGetSection(file.text, section)) {
    size_t equals = line.find('=');
    if (equals == std::string::npos) {
      continue;  // not a key: the service skips it too
    }
    std::string value = line.substr(equals + 1);
    registrations.push_back({line.substr(0, equals), value, std::nullopt});
  }
  return registrations;
}

// The back-end addresses the service uses: the edition's, with the OEM override applied.
struct Backends {
  std::string moduleList;
  std::string detail;
  bool listOverridden = false;  // the OEM override is on and changes the module list's
  bool detailOverridden = false;
};

struct Status {
  const EditionRow* edition = nullptr;
  std::string dataFolder;
  bool running = false;
  std::optional<NetLibraryOutcome> netLibrary;
  Backends backends;
  // The files the service keeps, each by its role; Files() lists them in the order shown.
  KeptFile versionFile;
  KeptFile allFile;
  KeptFile slowFile;
  KeptFile registrationFile;
  KeptFile settingsFile;
  std::vector<Version> versions;
  std::vector<Entry> entries;
  std::vector<SlowEntry> slow;
  std::vector<Registration> registrations;
  std::optional<std::string> phpRequest;

  std::vector<const KeptFile*> Files() const {
    return {&versionFile, &allFile, &slowFile, &registrationFile, &settingsFile};
  }
};

// Lets cells of the edition table that are null be printed as empty text.
std::string Narrow(const wchar_t* text) {
  return text != nullptr ? platform::WideToUtf8(text) : std::string();
}

// The base folder of the edition's per-user files, without creating anything.
std::wstring FolderIn(bool local, const wchar_t* name) {
  std::wstring base = local ? platform::LocalAppDataDir() : platform::RoamingAppDataDir();
  // An empty result means that there is no folder; it is carried on as an empty path until
  // ReadKept reports the file as missing.
  return base.empty() || name == nullptr ? std::wstring() : platform::JoinPath(base, name);
}

Backends BackendsOf(const EditionRow& row) {
  Backends backends;
  std::wstring moduleList = row.moduleListUrl != nullptr ? row.moduleListUrl : L"";
  std::wstring detail = row.detailUrl != nullptr ? row.detailUrl : L"";
  COemHostOverride oem;
  if (row.productCode != nullptr && oem.InitForProduct(row.productCode) && oem.enabled()) {
    std::wstring translatedList = oem.Translate(L"vevovurerera_ver", moduleList);
    std::wstring translatedDetail = oem.Translate(L"vevovurerera_detail", detail);
    backends.listOverridden = translatedList != moduleList;
    backends.detailOverridden = translatedDetail != detail;
    moduleList = translatedList;
    detail = translatedDetail;
  }
  backends.moduleList = platform::WideToUtf8(moduleList);
  backends.detail = platform::WideToUtf8(detail);
  return backends;
}

Status Gather(const EditionRow& row) {
  Status status;
  status.edition = &row;
  std::wstring data = FolderIn(row.dataDirInLocalAppData, row.dataFolder);
  status.dataFolder = platform::WideToUtf8(data);
  if (row.mainWndClass != nullptr) {
    status.running = static_cast<bool>(platform::FindWindow(row.mainWndClass, row.mainWndClass));
  }
  std::wstring kept = data.empty() ? data : platform::JoinPath(data, L"VevovuRerera");
  auto readKept = [&](const wchar_t* name) {
    return ReadKept(Narrow(name), kept.empty()
                                      ? std::string()
                                      : platform::WideToUtf8(platform::JoinPath(kept, name)));
  };
  status.versionFile = readKept(kVersionCacheFile);
  status.allFile = readKept(kAllCacheFile);
  status.slowFile = readKept(kSlowCacheFile);
  status.registrationFile = readKept(kRegistrationFile);
  std::wstring settingsFolder = FolderIn(row.settingsInLocalAppData, row.dataFolder);
  const wchar_t* settingsName =
      row.settingsFile != nullptr ? row.settingsFile : kDefaultSettingsFile;
  std::wstring settings =
      settingsFolder.empty() ? settingsFolder : platform::JoinPath(settingsFolder, settingsName);
  status.settingsFile = ReadKept(Narrow(settingsName), platform::WideToUtf8(settings));

  status.versions = ReadVersions(&status.versionFile);
  status.entries = ReadEntries(&status.allFile);
  status.slow = ReadSlowEntries(&status.slowFile);
  status.registrations = ReadRegistrations(status.registrationFile);
  if (status.versionFile.state == "ok") {
    for (Registration& registration : status.registrations) {
      registration.known =
          std::any_of(status.versions.begin(), status.versions.end(),
                      [&](const Version& v) { return v.name == registration.ids; });
    }
  }
  std::string record;
  std::wstring recordPath = NetLibraryOutcomePath(row);
  if (!recordPath.empty() && ReadWholeFile(recordPath, &record)) {
    status.netLibrary = ParseNetLibraryOutcome(record);
  }
  status.backends = BackendsOf(row);
  if (status.settingsFile.state == "ok") {
    status.phpRequest =
        platform::IniGetValue(status.settingsFile.text, platform::WideToUtf8(kSettingsSection),
                              platform::WideToUtf8(kPhpRequestKey));
  }
  return status;
}

// Puts together the parts that are known, as in "corrupt: not JSON, 12 bytes", followed by the
// time of change.
void PrintFileLine(const KeptFile& file) {
  std::string line = file.state;
  if (!file.problem.empty()) {
    line += ": " + file.problem;
  }
  if (file.size) {
    line += ", " + std::to_string(*file.size) + " bytes";
  }
  if (!file.modified.empty()) {
    line += ", changed " + file.modified;
  }
  printf("%-16s %s\n", file.name.c_str(), line.c_str());
}

void PrintText(const Status& status) {
  const EditionRow& row = *status.edition;
  printf("%-16s %s (%s)\n", "edition", Narrow(row.productCode).c_str(),
         Narrow(row.hostExe).c_str());
  printf("%-16s %s\n", "data folder",
         status.dataFolder.empty() ? "(none)" : PathOnOneLine(status.dataFolder).c_str());
  printf("%-16s %s\n", "service", status.running ? "running" : "not running");
  // The line names the library's file (or holds the loader's reason, which names it too): as
  // a path, so that a Windows service's separators stay single backslashes.
  printf("%s\n", status.netLibrary
                     ? PathOnOneLine(NetLibraryOutcomeLine(*status.netLibrary)).c_str()
                     : "network library: (no record: the service has not started)");
  const char* kOverride = " (OEM override)";
  printf("%-16s %s%s\n", "module list URL", OneLine(status.backends.moduleList).c_str(),
         status.backends.listOverridden ? kOverride : "");
  printf("%-16s %s%s\n", "detail URL", OneLine(status.backends.detail).c_str(),
         status.backends.detailOverridden ? kOverride : "");
  PrintFileLine(status.versionFile);
  for (const Version& version : status.versions) {
    printf("  %-14s %lld\n", OneLine(version.name).c_str(), version.version);
  }
  PrintFileLine(status.allFile);
  for (const Entry& entry : status.entries) {
    printf("  %-14s %zu bytes\n", OneLine(entry.ids).c_str(), entry.size);
  }
  PrintFileLine(status.slowFile);
  for (const SlowEntry& entry : status.slow) {
    printf("  %-14s %s\n", OneLine(entry.key).c_str(),
           entry.checksum ? ("checksum " + OneLine(*entry.checksum)).c_str() : "no checksum");
  }
  PrintFileLine(status.registrationFile);
  for (const Registration& registration : status.registrations) {
    printf("  %-14s %s%s\n", OneLine(registration.ids).c_str(), OneLine(registration.value).c_str(),
           registration.known == false ? " unknown: not in the module list" : "");
  }
  PrintFileLine(status.settingsFile);
  printf("  %-14s %s\n", Narrow(kPhpRequestKey).c_str(),
         status.phpRequest ? OneLine(*status.phpRequest).c_str() : "(not set)");
}

void PrintJson(const Status& status) {
  const EditionRow& row = *status.edition;
  JsonTree root(cJSON_CreateObject());
  cJSON_AddNumberToObject(root.get(), "format", 1);
  cJSON_AddStringToObject(root.get(), "edition", Narrow(row.productCode).c_str());
  cJSON_AddStringToObject(root.get(), "host", Narrow(row.hostExe).c_str());
  cJSON_AddStringToObject(root.get(), "data_folder", status.dataFolder.c_str());
  cJSON_AddBoolToObject(root.get(), "running", status.running);
  if (status.netLibrary) {
    cJSON* netLibrary = cJSON_AddObjectToObject(root.get(), "network_library");
    cJSON_AddStringToObject(netLibrary, "outcome", NetLibraryOutcomeName(status.netLibrary->kind));
    if (status.netLibrary->kind == NetLibraryOutcome::Kind::kLoaded) {
      cJSON_AddStringToObject(netLibrary, "library", status.netLibrary->library.c_str());
    } else {
      cJSON_AddStringToObject(netLibrary, "reason", status.netLibrary->reason.c_str());
    }
  } else {
    cJSON_AddNullToObject(root.get(), "network_library");
  }
  cJSON* backends = cJSON_AddObjectToObject(root.get(), "backend");
  cJSON_AddStringToObject(backends, "module_list", status.backends.moduleList.c_str());
  cJSON_AddStringToObject(backends, "detail", status.backends.detail.c_str());
  cJSON_AddBoolToObject(backends, "oem_override",
                        status.backends.listOverridden || status.backends.detailOverridden);
  cJSON* files = cJSON_AddArrayToObject(root.get(), "files");
  for (const KeptFile* kept : status.Files()) {
    const KeptFile& file = *kept;
    cJSON* item = cJSON_CreateObject();
    cJSON_AddStringToObject(item, "name", file.name.c_str());
    cJSON_AddStringToObject(item, "path", file.path.c_str());
    cJSON_AddStringToObject(item, "state", file.state.c_str());
    if (!file.problem.empty()) {
      cJSON_AddStringToObject(item, "problem", file.problem.c_str());
    }
    if (file.size) {
      cJSON_AddNumberToObject(item, "size", static_cast<double>(*file.size));
    }
    if (!file.modifiedIso.empty()) {
      cJSON_AddStringToObject(item, "changed", file.modifiedIso.c_str());
    }
    cJSON_AddItemToArray(files, item);
  }
  cJSON* versions = cJSON_AddObjectToObject(root.get(), "versions");
  for (const Version& version : status.versions) {
    cJSON_AddNumberToObject(versions, version.name.c_str(), static_cast<double>(version.version));
  }
  cJSON* entries = cJSON_AddArrayToObject(root.get(), "entries");
  for (const Entry& entry : status.entries) {
    cJSON* item = cJSON_CreateObject();
    cJSON_AddStringToObject(item, "ids", entry.ids.c_str());
    cJSON_AddNumberToObject(item, "size", static_cast<double>(entry.size));
    cJSON_AddItemToArray(entries, item);
  }
  cJSON* slow = cJSON_AddArrayToObject(root.get(), "slow");
  for (const SlowEntry& entry : status.slow) {
    cJSON* item = cJSON_CreateObject();
    cJSON_AddStringToObject(item, "key", entry.key.c_str());
    if (entry.checksum) {
      cJSON_AddStringToObject(item, "checksum", entry.checksum->c_str());
    } else {
      cJSON_AddNullToObject(item, "checksum");
    }
    cJSON_AddItemToArray(slow, item);
  }
  cJSON* registrations = cJSON_AddArrayToObject(root.get(), "registrations");
  for (const Registration& registration : status.registrations) {
    cJSON* item = cJSON_CreateObject();
    cJSON_AddStringToObject(item, "ids", registration.ids.c_str());
    // As the service reads the file at its start: "1" (spaces aside) is a client it waits for.
    std::string value = registration.value;
    value.erase(0, value.find_first_not_of(" \t"));
    value.erase(value.find_last_not_of(" \t") + 1);
    cJSON_AddBoolToObject(item, "expected", value == "1");
    if (registration.known) {
      cJSON_AddBoolToObject(item, "known", *registration.known);
    } else {
      cJSON_AddNullToObject(item, "known");
    }
    cJSON_AddItemToArray(registrations, item);
  }
  if (status.phpRequest) {
    // Read as the service reads it: a whole number, pending when it is not 0.
    cJSON_AddBoolToObject(root.get(), "php_request",
                          std::strtol(status.phpRequest->c_str(), nullptr, 10) != 0);
  } else {
    cJSON_AddNullToObject(root.get(), "php_request");
  }
  PrintJsonLine(root.get());
}

}  // namespace

int RunStatus(Arguments args) {
  if (WantsHelp(args)) {
    fputs(kUsage, stdout);
    return kExitOk;
  }
  bool json = false;
  std::optional<std::string> code;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--json") {
      json = true;
    } else if (args[i] == "--edition") {
      if (i + 1 == args.size()) {
        return UsageError("status", "--edition needs a product code");
      }
      code = std::string(args[++i]);
    } else {
      return UsageError("status", "unknown argument '" + std::string(args[i]) + "'");
    }
  }
  int exitCode = kExitOk;
  const EditionRow* row = ChooseEdition("status", code ? &*code : nullptr, &exitCode);
  if (row == nullptr) {
    return exitCode;
  }
  Status status = Gather(*row);
  json ? PrintJson(status) : PrintText(status);
  return status.running ? kExitOk : kExitNotRunning;
}

}  // namespace vvr::cli
