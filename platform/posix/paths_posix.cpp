#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/paths.h"
#include "platform/posix/folder_posix.h"
#include "platform/posix/posix_status.h"
#include "platform/text.h"

namespace vvr::platform {

namespace {

std::string Environment(const char* name) {
  const char* value = getenv(name);
  return value != nullptr ? std::string(value) : std::string();
}

// XDG requires the variables to hold absolute paths; anything else is ignored.
std::string AbsoluteEnvironment(const char* name) {
  std::string value = Environment(name);
  return (!value.empty() && value[0] == '/') ? value : std::string();
}

std::string HomeDir() {
  std::string home = AbsoluteEnvironment("HOME");
  if (!home.empty()) {
    return home;
  }
  struct passwd entry;
  struct passwd* found = nullptr;
  char buffer[4096];
  if (getpwuid_r(geteuid(), &entry, buffer, sizeof(buffer), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr) {
    return found->pw_dir;
  }
  return std::string();
}

std::wstring XdgDir(const char* variable, const char* fallbackUnderHome) {
  std::string dir = AbsoluteEnvironment(variable);
  if (dir.empty()) {
    std::string home = HomeDir();
    if (home.empty()) {
      return std::wstring();
    }
    dir = home + "/" + fallbackUnderHome;
  }
  return PathToWide(dir);
}

// The host's name up to its first dot, as a file name: letters, digits, '_' and '-' as they
// are, any other byte as %XX. "localhost" when the system gives none.
std::string ShortHostName() {
  char name[256] = {};
  if (gethostname(name, sizeof(name) - 1) != 0 || name[0] == '\0') {
    return "localhost";
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string file;
  for (const char* c = name; *c != '\0' && *c != '.'; ++c) {
    auto byte = static_cast<unsigned char>(*c);
    bool plain = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                 (byte >= '0' && byte <= '9') || byte == '_' || byte == '-';
    if (plain) {
      file.push_back(static_cast<char>(byte));
    } else {
      file.push_back('%');
      file.push_back(kHex[byte >> 4]);
      file.push_back(kHex[byte & 0xF]);
    }
  }
  return file.empty() ? "localhost" : file;
}

// Makes the missing folders of `path`, outermost first, each with exactly `mode` (MakeFolder).
// Folders that exist are not touched: they may be the user's own choice, or another program's.
Status MakeDirectories(std::wstring_view path, mode_t mode) {
  if (path.empty()) {
    return Status::Error(ErrorKind::kInvalidInput, "empty folder name");
  }
  std::string narrow = WideToPath(path);
  std::vector<std::string> missing;
  std::string current = narrow;
  for (;;) {
    while (current.size() > 1 && current.back() == '/') {
      current.pop_back();
    }
    struct stat info;
    if (stat(current.c_str(), &info) == 0) {
      if (!S_ISDIR(info.st_mode)) {
        return ErrnoStatus("cannot create " + narrow, ENOTDIR);
      }
      break;
    }
    if (errno != ENOENT) {
      return ErrnoStatus("cannot create " + narrow);
    }
    missing.push_back(current);
    size_t slash = current.rfind('/');
    if (slash == std::string::npos) {
      break;
    }
    current.resize(slash == 0 ? 1 : slash);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (!MakeFolder(*it, mode)) {
      if (errno == EEXIST && IsDirectory(PathToWide(*it))) {
        continue;  // another creator came first; its folder keeps its mode
      }
      return ErrnoStatus("cannot create " + *it);
    }
  }
  return Status::Ok();
}

}  // namespace

std::wstring RoamingAppDataDir() {
  return XdgDir("XDG_CONFIG_HOME", ".config");
}

std::wstring LocalAppDataDir() {
  return XdgDir("XDG_DATA_HOME", ".local/share");
}

std::wstring MachineDir() {
  std::string dir = AbsoluteEnvironment("VEVOVURERERA_MACHINE_DIR");
  return PathToWide(dir.empty() ? std::string("/var/lib/vevovurerera") : dir);
}

Status RuntimeDir(std::wstring* out) {
  out->clear();
  std::string base = AbsoluteEnvironment("XDG_RUNTIME_DIR");
  std::string dir;
  if (!base.empty()) {
    dir = base + "/vevovurerera";
    if (!MakeFolder(dir, 0700) && errno != EEXIST) {
      return ErrnoStatus("cannot create " + dir);
    }
  } else {
    // Without a session folder, one below the user's own cache folder: a shared folder such as
    // /tmp would let another user make the name first and keep the service from ever starting.
    // The host's name keeps machines that share a home apart, as their sockets and locks do not
    // reach each other.
    std::string cache = AbsoluteEnvironment("XDG_CACHE_HOME");
    if (cache.empty()) {
      std::string home = HomeDir();
      if (home.empty()) {
        return Status::Error(ErrorKind::kNotFound,
                             "no runtime folder: XDG_RUNTIME_DIR is not set and no home folder "
                             "is known");
      }
      cache = home + "/.cache";
    }
    dir = cache + "/vevovurerera/run-" + ShortHostName();
    Status status = MakeDirectories(PathToWide(dir), 0700);
    if (!status.ok()) {
      return status;
    }
  }
  // Everything in this folder is trusted: sockets, locks. It must be ours alone, and not a
  // link someone else planted (lstat, not stat).
  struct stat info;
  if (lstat(dir.c_str(), &info) != 0) {
    return ErrnoStatus("cannot inspect " + dir);
  }
  if (!S_ISDIR(info.st_mode)) {
    return Status::Error(ErrorKind::kAccessDenied, dir + " is not a folder");
  }
  if (info.st_uid != geteuid()) {
    return Status::Error(ErrorKind::kAccessDenied,
                         dir + " belongs to uid " + std::to_string(info.st_uid));
  }
  if ((info.st_mode & 077) != 0) {
    return Status::Error(ErrorKind::kAccessDenied, dir + " is open to other users");
  }
  *out = PathToWide(dir);
  return Status::Ok();
}

std::wstring JoinPath(std::wstring_view dir, std::wstring_view name) {
  if (dir.empty()) {
    return std::wstring(name);
  }
  if (!name.empty() && name.front() == kPathSeparator) {
    return std::wstring(name);
  }
  std::wstring joined(dir);
  if (joined.back() != kPathSeparator && !name.empty()) {
    joined.push_back(kPathSeparator);
  }
  joined.append(name);
  return joined;
}

bool RemoveLastComponent(std::wstring* path) {
  if (path->empty()) {
    return false;
  }
  size_t pos = path->rfind(kPathSeparator);
  if (pos == std::wstring::npos) {
    path->clear();
    return true;
  }
  if (pos == 0) {
    if (path->size() == 1) {
      return false;
    }
    path->resize(1);
    return true;
  }
  path->resize(pos);
  return true;
}

std::wstring FileNameOf(std::wstring_view path) {
  size_t pos = path.rfind(kPathSeparator);
  return std::wstring(pos == std::wstring_view::npos ? path : path.substr(pos + 1));
}

std::wstring ReplaceExtension(std::wstring_view name, std::wstring_view suffix) {
  size_t slash = name.rfind(kPathSeparator);
  size_t dot = name.rfind(L'.');
  std::wstring result(name);
  if (dot != std::wstring_view::npos && (slash == std::wstring_view::npos || dot > slash)) {
    result.resize(dot);
  }
  result.append(suffix);
  return result;
}

bool PathExists(std::wstring_view path) {
  struct stat info;
  return !path.empty() && stat(WideToPath(path).c_str(), &info) == 0;
}

bool IsDirectory(std::wstring_view path) {
  struct stat info;
  return !path.empty() && stat(WideToPath(path).c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

Status CreateDirectories(std::wstring_view path) {
  return MakeDirectories(path, 0700);
}

Status CreateSharedDirectories(std::wstring_view path) {
  return MakeDirectories(path, 0755);
}

}  // namespace vvr::platform
