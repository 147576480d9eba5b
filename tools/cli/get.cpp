// vevovurerera get: one entry of the service's cache, as its client would receive it. Reads
// the cache files with the service's own readers, so that what is printed is what a push
// carries; needs no running service and changes nothing.

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "base/file_util.h"
#include "config/config_docs.h"
#include "edition/service_names.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "tools/cli/command.h"
#include "tools/cli/edition_choice.h"

namespace vvr::cli {
namespace {

constexpr char kUsage[] =
    "Usage: vevovurerera get IDS [--edition CODE] [--slow]\n"
    "\n"
    "Prints the cached configuration of the entry IDS as the service pushes it to a client\n"
    "registered for IDS: the entry's JSON text from cfg.json, a JSON string without its\n"
    "quotes, followed by a line feed. With --slow, the entry's slow configuration (the key\n"
    "IDS_slow of slowcfg.json) instead. Reads the cache of the last run; the service need not\n"
    "run.\n"
    "\n"
    "The edition is the one the tool is installed in; --edition chooses it by its product\n"
    "code.\n"
    "\n"
    "Exit codes:\n"
    "  0  printed\n"
    "  1  the entry is not cached (or the cache file is missing or damaged), or no edition\n"
    "     was found beside the tool and none given\n"
    "  2  a wrong command line\n";

// A string value reaches the client without its outer quotes; nothing inside is unescaped.
std::string AsPushed(std::string text) {
  if (text.size() > 1 && text.front() == '"' && text.back() == '"') {
    return text.substr(1, text.size() - 2);
  }
  return text;
}

std::optional<std::string> CachedEntry(const std::string& text, const std::string& ids) {
  CAllCfgMap map;
  std::vector<std::string> added;
  ParseAllCfgDoc(text, map, added);
  std::optional<std::string_view> found = map.Find(ids);
  return found ? std::optional<std::string>(*found) : std::nullopt;
}

std::optional<std::string> CachedSlowEntry(const std::string& text, const std::string& key) {
  CSlowCfgMap map;
  ParseSlowCfgDoc(text, map, true);
  std::shared_ptr<CSlowCfgItem> item = map.Find(key);
  return item == nullptr ? std::nullopt : std::optional<std::string>(item->data());
}

}  // namespace

int RunGet(Arguments args) {
  if (WantsHelp(args)) {
    fputs(kUsage, stdout);
    return kExitOk;
  }
  std::optional<std::string> ids;
  std::optional<std::string> code;
  bool slow = false;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--slow") {
      slow = true;
    } else if (args[i] == "--edition") {
      if (i + 1 == args.size()) {
        return UsageError("get", "--edition needs a product code");
      }
      code = std::string(args[++i]);
    } else if (args[i].starts_with("-")) {
      return UsageError("get", "unknown argument '" + std::string(args[i]) + "'");
    } else if (ids) {
      return UsageError("get", "get takes one IDS, not also '" + std::string(args[i]) + "'");
    } else {
      ids = std::string(args[i]);
    }
  }
  if (!ids || ids->empty()) {
    return UsageError("get", "get needs IDS");
  }
  int exitCode = kExitOk;
  const EditionRow* row = ChooseEdition("get", code ? &*code : nullptr, &exitCode);
  if (row == nullptr) {
    return exitCode;
  }
  std::wstring folder = CacheFolderOf(*row);
  const wchar_t* fileName = slow ? kSlowCacheFile : kAllCacheFile;
  std::wstring path = folder.empty() ? folder : platform::JoinPath(folder, fileName);
  const std::string key = slow ? *ids + "_slow" : *ids;
  const std::string where =
      path.empty() ? platform::WideToUtf8(fileName) : platform::WideToUtf8(path);
  std::string text;
  if (path.empty() || !ReadWholeFile(path, &text)) {
    PrintError("'" + key + "' is not cached: no readable cache file '" + where + "'");
    return kExitFailed;
  }
  std::optional<std::string> entry = slow ? CachedSlowEntry(text, key) : CachedEntry(text, key);
  if (!entry) {
    PrintError("'" + key + "' is not cached in '" + where + "'");
    return kExitFailed;
  }
  std::string pushed = AsPushed(*entry) + "\n";
  fwrite(pushed.data(), 1, pushed.size(), stdout);
  return fflush(stdout) == 0 ? kExitOk : kExitFailed;
}

}  // namespace vvr::cli
