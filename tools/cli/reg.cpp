// vevovurerera reg: the registry store from the command line, so that installers and tests
// need neither SQL nor a cipher of their own.

#include <cjson/cJSON.h>

#include <charconv>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/blowfish.h"
#include "edition/deployment.h"
#include "edition/edition.h"
#include "edition/oem_host_override.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "tools/cli/command.h"
#include "tools/cli/output.h"

namespace vvr::cli {
namespace {

using platform::ErrorKind;
using platform::Hive;
using platform::RegistryKey;
using platform::RegValue;
using platform::Status;

constexpr char kUsage[] =
    "Usage: vevovurerera reg get HIVE KEY NAME\n"
    "       vevovurerera reg set HIVE KEY NAME VALUE [--type sz|expand_sz|dword|binary]\n"
    "       vevovurerera reg delete HIVE KEY [NAME]\n"
    "       vevovurerera reg list HIVE KEY [--json]\n"
    "       vevovurerera reg oem-set PRODUCT_CODE SERVICE HOST\n"
    "       vevovurerera reg oem-show PRODUCT_CODE\n"
    "       vevovurerera reg oem-unset PRODUCT_CODE [SERVICE]\n"
    "\n"
    "HIVE is HKCU (the user's store) or HKLM (the machine's; writing needs root).\n"
    "KEY is a path such as 'Software\\Kestrel\\Desk'; NAME '' is the key's default value.\n"
    "get prints a text value as text, a dword in decimal, anything else as hex bytes.\n"
    "A dword VALUE is decimal, or hexadecimal after 0x; a binary VALUE is hex digits.\n"
    "delete without NAME removes the key and everything below it.\n"
    "list prints one line per value, NAME<TAB>TYPE<TAB>VALUE, then one line per subkey,\n"
    "KEY<TAB>NAME. In names and values a backslash is written as \\\\, a tab as \\t, a line\n"
    "feed as \\n and a carriage return as \\r, so that every value keeps to its line. With\n"
    "--json it prints one object instead: {\"values\":[{\"name\":..,\"type\":..,\"value\":..}],\n"
    "\"keys\":[..]}, the value a string, or a number for a dword.\n"
    "oem-set writes one enciphered OEM host override for the edition with that product\n"
    "code (SERVICE is e.g. vevovurerera_detail or vevovurerera_ver) and switches the\n"
    "override on. HOST may carry a port (127.0.0.1:41234), which then replaces the URL's.\n"
    "oem-show prints whether the override is on (\"oem_f\" = 1), then one line per entry,\n"
    "SERVICE<TAB>HOST, deciphered. oem-unset removes the entry of SERVICE, or without\n"
    "SERVICE every entry and the flag, so that the edition's own addresses are used again.\n"
    "\n"
    "Exit codes:\n"
    "  0  success\n"
    "  1  the key or value is missing or cannot be written\n"
    "  2  a wrong command line\n";

// Callers return the result straight away as the tool's exit code, so a wrong command line ends
// the command at that point.
int Usage(const std::string& problem) {
  return UsageError("reg", problem);
}

// The match is exact and case-sensitive: "hkcu" gives nullopt, which RunReg reports as an unknown
// hive.
std::optional<Hive> ParseHive(std::string_view text) {
  if (text == "HKCU" || text == "HKEY_CURRENT_USER") {
    return Hive::kCurrentUser;
  }
  if (text == "HKLM" || text == "HKEY_LOCAL_MACHINE") {
    return Hive::kLocalMachine;
  }
  return std::nullopt;
}

// Covers more types than ParseValue accepts: a multi_sz or qword value can be listed here but not
// written by set. Every type number without a case of its own is shown as "none".
const char* TypeName(uint32_t type) {
  switch (type) {
    case platform::kRegSz:
      return "sz";
    case platform::kRegExpandSz:
      return "expand_sz";
    case platform::kRegDword:
      return "dword";
    case platform::kRegBinary:
      return "binary";
    case platform::kRegMultiSz:
      return "multi_sz";
    case platform::kRegQword:
      return "qword";
    default:
      return "none";
  }
}

// Two lowercase digits per byte, high half first: the byte 10 becomes "0a". Empty data gives an
// empty string.
std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  // The loop variable must be unsigned: with a signed char, a byte of 0x80 or more would be
  // negative and c >> 4 would index in front of the table.
  for (unsigned char c : bytes) {
    hex.push_back(kDigits[c >> 4]);
    hex.push_back(kDigits[c & 15]);
  }
  return hex;
}

// The inverse of Hex: "0a10" gives the two bytes 10 and 16. Empty text is accepted and gives no
// bytes, so a binary value of length zero can be written.
std::optional<std::string> FromHex(std::string_view hex) {
  if (hex.size() % 2 != 0) {
    return std::nullopt;
  }
  std::string bytes;
  for (size_t i = 0; i < hex.size(); i += 2) {
    int high = platform::HexDigitValue(hex[i]);
    int low = platform::HexDigitValue(hex[i + 1]);
    if (high < 0 || low < 0) {
      return std::nullopt;
    }
    bytes.push_back(static_cast<char>(high * 16 + low));
  }
  return bytes;
}

// The size test belongs to the check because DwordOf reads data[0] to data[3] unguarded. A value
// typed dword with any other length is not treated as a number and ends up as hex in Display.
bool IsDword(const RegValue& value) {
  return value.type == platform::kRegDword && value.data.size() == 4;
}

// The number of a dword value (IsDword), stored little-endian.
uint32_t DwordOf(const RegValue& value) {
  // Runs from the last byte, the most significant, down to the first. The bytes 10 27 00 00 (hex)
  // give 0, 0, 39 and then 39 * 256 + 16 = 10000.
  uint32_t number = 0;
  for (int i = 3; i >= 0; --i) {
    number = number * 256 + static_cast<unsigned char>(value.data[static_cast<size_t>(i)]);
  }
  return number;
}

// Shared by get and both forms of list, so a value reads the same everywhere. Types without a
// branch of their own, such as multi_sz and qword, fall through to hex.
std::string Display(const RegValue& value) {
  if (value.type == platform::kRegSz || value.type == platform::kRegExpandSz) {
    std::wstring text = platform::Utf16LeToWide(value.data);
    // The text ends at the first NUL, so a stored terminator and whatever follows it are left out.
    // Data without a NUL is shown whole.
    if (size_t nul = text.find(L'\0'); nul != std::wstring::npos) {
      text.resize(nul);
    }
    return platform::WideToUtf8(text);
  }
  if (IsDword(value)) {
    return std::to_string(DwordOf(value));
  }
  return Hex(value.data);
}

std::string HiveName(Hive hive) {
  return hive == Hive::kCurrentUser ? "HKCU" : "HKLM";
}

// One line naming the key at fault; a refused change to the machine hive says what it takes.
int Failed(Hive hive, std::string_view key, const Status& status) {
  std::string line = HiveName(hive) + "\\" + std::string(key) + ": " + status.message();
  // The hint is kept to the machine hive, since running as root is no remedy for a refusal in the
  // user's own store.
  if (status.Is(ErrorKind::kAccessDenied) && hive == Hive::kLocalMachine) {
    line += " (changing HKLM needs write access to the machine store: run as root)";
  }
  PrintError(line);
  return kExitFailed;
}

int OpenKey(Hive hive, std::string_view key, RegistryKey::Access access,
            std::unique_ptr<RegistryKey>* out) {
  Status status = RegistryKey::Open(hive, platform::Utf8ToWide(key), access, out);
  if (status.ok()) {
    return kExitOk;
  }
  if (status.Is(ErrorKind::kNotFound)) {
    PrintError("no key '" + HiveName(hive) + "\\" + std::string(key) + "'");
    return kExitFailed;
  }
  return Failed(hive, key, status);
}

// Opens an existing key for a change: a missing key is reported as missing, never created.
int OpenExistingKeyForChange(Hive hive, std::string_view key, std::unique_ptr<RegistryKey>* out) {
  // The read-only open is a probe for existence. Opening with kCreate at once would make the
  // missing key and hide a mistyped path.
  if (int code = OpenKey(hive, key, RegistryKey::Access::kRead, out); code != kExitOk) {
    return code;
  }
  // Lets go of the read-only key before the same key is opened again for writing.
  out->reset();
  return OpenKey(hive, key, RegistryKey::Access::kCreate, out);
}

int Get(Hive hive, Arguments args) {
  if (args.size() != 2) {
    return Usage("reg get takes HIVE KEY NAME");
  }
  std::unique_ptr<RegistryKey> key;
  if (int code = OpenKey(hive, args[0], RegistryKey::Access::kRead, &key); code != kExitOk) {
    return code;
  }
  RegValue value;
  Status status = key->QueryValue(platform::Utf8ToWide(args[1]), &value);
  if (status.Is(ErrorKind::kNotFound)) {
    PrintError("no value '" + std::string(args[1]) + "' in '" + HiveName(hive) + "\\" +
               std::string(args[0]) + "'");
    return kExitFailed;
  }
  if (!status.ok()) {
    return Failed(hive, args[0], status);
  }
  printf("%s\n", Display(value).c_str());
  return kExitOk;
}

// Turns the command line's text into the bytes to be stored. On nullopt *problem holds the
// message, which Set passes to Usage, so a bad value counts as a wrong command line.
std::optional<RegValue> ParseValue(std::string_view type, std::string_view text,
                                   std::string* problem) {
  RegValue value;
  if (type == "sz" || type == "expand_sz") {
    value.type = type == "sz" ? platform::kRegSz : platform::kRegExpandSz;
    // Stored in the UTF-16 form that Display decodes again.
    value.data = platform::RegSzBytes(platform::Utf8ToWide(text));
    return value;
  }
  if (type == "dword") {
    // Decimal, or hexadecimal after "0x"; no sign, no spaces, and a leading zero does not
    // make the number octal.
    std::string_view digits = text;
    // std::from_chars does not accept a "0x" prefix, so it is cut off and only selects the base.
    // "0x1F" is parsed as "1F" in base 16 and gives 31, while "010" stays decimal and gives 10.
    int base = 10;
    if (digits.starts_with("0x") || digits.starts_with("0X")) {
      digits.remove_prefix(2);
      base = 16;
    }
    uint32_t number = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number, base);
    // Each test catches a different mistake: a bare "0x" leaves no digits, 4294967296 is out of
    // range, and "12ab" stops at the a in front of the end. A minus sign fails too, as the target
    // is unsigned.
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) {
      *problem = "'" + std::string(text) + "' is not a dword (0 to 4294967295)";
      return std::nullopt;
    }
    value.type = platform::kRegDword;
    // Lowest byte first, the order DwordOf expects: 258 is stored as 02 01 00 00.
    for (int i = 0; i < 4; ++i) {
      value.data.push_back(static_cast<char>((number >> (8 * i)) & 0xFF));
    }
    return value;
  }
  if (type == "binary") {
    std::optional<std::string> bytes = FromHex(text);
    if (!bytes) {
      *problem = "'" + std::string(text) + "' is not an even number of hex digits";
      return std::nullopt;
    }
    value.type = platform::kRegBinary;
    value.data = *bytes;
    return value;
  }
  *problem = "unknown type '" + std::string(type) + "'; use sz, expand_sz, dword or binary";
  return std::nullopt;
}

// Options may stand anywhere among the arguments, and the last --type wins. An argument that is
// "--type" or begins with "--type=" is read as the option even where VALUE is expected.
int Set(Hive hive, Arguments args) {
  std::string_view type = "sz";
  std::vector<std::string_view> positional;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--type") {
      if (i + 1 == args.size()) {
        return Usage("--type needs a value");
      }
      // The increment steps over the type name, which would otherwise be counted among the
      // positional arguments.
      type = args[++i];
    } else if (args[i].starts_with("--type=")) {
      // Seven is the length of "--type=", so "--type=dword" leaves "dword".
      type = args[i].substr(7);
    } else {
      positional.push_back(args[i]);
    }
  }
  if (positional.size() != 3) {
    return Usage("reg set takes HIVE KEY NAME VALUE");
  }
  std::string problem;
  // The value is parsed before the key is opened, because kCreate would otherwise leave a new,
  // empty key behind when the value turns out to be wrong.
  std::optional<RegValue> value = ParseValue(type, positional[2], &problem);
  if (!value) {
    return Usage(problem);
  }
  std::unique_ptr<RegistryKey> key;
  if (int code = OpenKey(hive, positional[0], RegistryKey::Access::kCreate, &key);
      code != kExitOk) {
    return code;
  }
  Status status = key->SetValue(platform::Utf8ToWide(positional[1]), value->type, value->data);
  return status.ok() ? kExitOk : Failed(hive, positional[0], status);
}

int Delete(Hive hive, Arguments args) {
  if (args.size() == 1) {
    Status status = RegistryKey::Delete(hive, platform::Utf8ToWide(args[0]));
    if (status.Is(ErrorKind::kNotFound)) {
      PrintError("no key '" + HiveName(hive) + "\\" + std::string(args[0]) + "'");
      return kExitFailed;
    }
    return status.ok() ? kExitOk : Failed(hive, args[0], status);
  }
  if (args.size() != 2) {
    return Usage("reg delete takes HIVE KEY [NAME]");
  }
  std::unique_ptr<RegistryKey> key;
  if (int code = OpenExistingKeyForChange(hive, args[0], &key); code != kExitOk) {
    return code;
  }
  Status status = key->DeleteValue(platform::Utf8ToWide(args[1]));
  if (status.Is(ErrorKind::kNotFound)) {
    PrintError("no value '" + std::string(args[1]) + "' in '" + HiveName(hive) + "\\" +
               std::string(args[0]) + "'");
    return kExitFailed;
  }
  return status.ok() ? kExitOk : Failed(hive, args[0], status);
}

// A dword as a number, everything else as the text get prints.
cJSON* JsonValue(const RegValue& value) {
  // A value typed dword but not four bytes long therefore appears in JSON as a hex string.
  if (IsDword(value)) {
    return cJSON_CreateNumber(DwordOf(value));
  }
  return cJSON_CreateString(Display(value).c_str());
}

// Text output is printed while the key is being walked; JSON output is collected in a tree and
// printed once at the end. Both show the values first and then the subkeys.
int List(Hive hive, Arguments args) {
  bool json = false;
  std::vector<std::string_view> positional;
  for (std::string_view arg : args) {
    if (arg == "--json") {
      json = true;
    } else {
      positional.push_back(arg);
    }
  }
  if (positional.size() != 1) {
    return Usage("reg list takes HIVE KEY [--json]");
  }
  std::unique_ptr<RegistryKey> key;
  if (int code = OpenKey(hive, positional[0], RegistryKey::Access::kRead, &key); code != kExitOk) {
    return code;
  }
  // The root owns the whole tree. values and keys are borrowed pointers into it and must not be
  // freed on their own.
  JsonTree root(cJSON_CreateObject());
  cJSON* values = cJSON_AddArrayToObject(root.get(), "values");
  cJSON* keys = cJSON_AddArrayToObject(root.get(), "keys");
  std::wstring name;
  RegValue value;
  // Values are numbered from 0, and the loop ends at the first index that does not succeed. name
  // and value are reused from one round to the next.
  for (uint32_t i = 0; key->EnumValue(i, &name, &value).ok(); ++i) {
    std::string narrowName = platform::WideToUtf8(name);
    if (json) {
      cJSON* entry = cJSON_CreateObject();
      cJSON_AddStringToObject(entry, "name", narrowName.c_str());
      cJSON_AddStringToObject(entry, "type", TypeName(value.type));
      cJSON_AddItemToObject(entry, "value", JsonValue(value));
      // From here on the array owns the entry, which is freed along with the root.
      cJSON_AddItemToArray(values, entry);
    } else {
      // OneLine keeps tabs and line feeds in the data from being taken for column or line ends.
      // The JSON branch passes the plain text, since cJSON does its own escaping.
      printf("%s\t%s\t%s\n", OneLine(narrowName).c_str(), TypeName(value.type),
             OneLine(Display(value)).c_str());
    }
  }
  for (uint32_t i = 0; key->EnumSubKey(i, &name).ok(); ++i) {
    std::string narrowName = platform::WideToUtf8(name);
    if (json) {
      cJSON_AddItemToArray(keys, cJSON_CreateString(narrowName.c_str()));
    } else {
      printf("KEY\t%s\n", OneLine(narrowName).c_str());
    }
  }
  if (json) {
    PrintJsonLine(root.get());
  }
  return kExitOk;
}

// The App Paths key of the edition's OEM executable, where its override lives; empty, after the
// error line, when the edition has none.
std::string OemAppKey(std::string_view productCode) {
  std::wstring oemExe = GetOemExecutableName(platform::Utf8ToWide(productCode));
  if (oemExe.empty()) {
    PrintError("no edition with product code '" + std::string(productCode) +
               "' has an OEM executable");
    return "";
  }
  return "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\" + platform::WideToUtf8(oemExe);
}

struct OemEntry {
  std::wstring storedName;  // the value's name as stored: the enciphered service name
  std::string service;
  std::string host;
};

// The entries of the override as the service deciphers them; entries it cannot read are left
// out, as the service leaves them out.
std::vector<OemEntry> OemEntries(const std::string& configKey) {
  std::vector<OemEntry> entries;
  std::unique_ptr<RegistryKey> key;
  if (!RegistryKey::Open(Hive::kLocalMachine, platform::Utf8ToWide(configKey),
                         RegistryKey::Access::kRead, &key)
           .ok()) {
    return entries;
  }
  std::wstring name;
  RegValue value;
  for (uint32_t i = 0; key->EnumValue(i, &name, &value).ok(); ++i) {
    std::wstring service;
    std::wstring host;
    if (DecodeOemEntry(name, value, &service, &host)) {
      entries.push_back({name, platform::WideToUtf8(service), platform::WideToUtf8(host)});
    }
  }
  return entries;
}

int OemShow(Arguments args) {
  if (args.size() != 1) {
    return Usage("reg oem-show takes PRODUCT_CODE");
  }
  const std::string appKey = OemAppKey(args[0]);
  if (appKey.empty()) {
    return kExitFailed;
  }
  std::unique_ptr<RegistryKey> key;
  RegValue flag;
  bool on = RegistryKey::Open(Hive::kLocalMachine, platform::Utf8ToWide(appKey),
                              RegistryKey::Access::kRead, &key)
                .ok() &&
            key->QueryValue(L"oem_f", &flag).ok() && Display(flag) == "1";
  printf("override\t%s\n", on ? "on" : "off");
  for (const OemEntry& entry : OemEntries(appKey + "\\oemconfig")) {
    printf("%s\t%s\n", OneLine(entry.service).c_str(), OneLine(entry.host).c_str());
  }
  return kExitOk;
}

int OemUnset(Arguments args) {
  if (args.empty() || args.size() > 2) {
    return Usage("reg oem-unset takes PRODUCT_CODE [SERVICE]");
  }
  const std::string appKey = OemAppKey(args[0]);
  if (appKey.empty()) {
    return kExitFailed;
  }
  const std::string configKey = appKey + "\\oemconfig";
  if (args.size() == 2) {
    std::vector<OemEntry> entries = OemEntries(configKey);
    std::unique_ptr<RegistryKey> key;
    bool found = false;
    for (const OemEntry& entry : entries) {
      if (entry.service != args[1]) {
        continue;
      }
      if (!found) {
        if (int code = OpenExistingKeyForChange(Hive::kLocalMachine, configKey, &key);
            code != kExitOk) {
          return code;
        }
        found = true;
      }
      Status status = key->DeleteValue(entry.storedName);
      if (!status.ok()) {
        return Failed(Hive::kLocalMachine, configKey, status);
      }
    }
    if (!found) {
      PrintError("no OEM override for '" + std::string(args[1]) + "' of '" + std::string(args[0]) +
                 "'");
      return kExitFailed;
    }
    return kExitOk;
  }
  // The flag first: the override is off before its entries go.
  std::unique_ptr<RegistryKey> key;
  Status status = RegistryKey::Open(Hive::kLocalMachine, platform::Utf8ToWide(appKey),
                                    RegistryKey::Access::kRead, &key);
  if (status.Is(ErrorKind::kNotFound)) {
    puts("no OEM override was set");
    return kExitOk;
  }
  key.reset();
  if (int code = OpenExistingKeyForChange(Hive::kLocalMachine, appKey, &key); code != kExitOk) {
    return code;
  }
  status = key->DeleteValue(L"oem_f");
  if (!status.ok() && !status.Is(ErrorKind::kNotFound)) {
    return Failed(Hive::kLocalMachine, appKey, status);
  }
  status = RegistryKey::Delete(Hive::kLocalMachine, platform::Utf8ToWide(configKey));
  if (!status.ok() && !status.Is(ErrorKind::kNotFound)) {
    return Failed(Hive::kLocalMachine, configKey, status);
  }
  return kExitOk;
}

int OemSet(Arguments args) {
  if (args.size() != 3) {
    return Usage("reg oem-set takes PRODUCT_CODE SERVICE HOST");
  }
  const std::string appKey = OemAppKey(args[0]);
  if (appKey.empty()) {
    return kExitFailed;
  }
  std::string oemKey = platform::WideToUtf8(vvr::CurrentDeployment().oemKey);
  std::string name;
  std::string host;
  if (!BlowfishEncryptToBase64(args[1], oemKey, name) ||
      !BlowfishEncryptToBase64(args[2], oemKey, host)) {
    return Usage("SERVICE and HOST must not be empty");
  }
  const std::string configKey = appKey + "\\oemconfig";
  std::unique_ptr<RegistryKey> key;
  if (int code = OpenKey(Hive::kLocalMachine, configKey, RegistryKey::Access::kCreate, &key);
      code != kExitOk) {
    return code;
  }
  Status status = key->SetValue(platform::Utf8ToWide(name), platform::kRegSz,
                                platform::RegSzBytes(platform::Utf8ToWide(host)));
  if (!status.ok()) {
    return Failed(Hive::kLocalMachine, configKey, status);
  }
  // The flag last: the override is never switched on before its entry is in place.
  if (int code = OpenKey(Hive::kLocalMachine, appKey, RegistryKey::Access::kCreate, &key);
      code != kExitOk) {
    return code;
  }
  status = key->SetValue(L"oem_f", platform::kRegSz, platform::RegSzBytes(L"1"));
  return status.ok() ? kExitOk : Failed(Hive::kLocalMachine, appKey, status);
}

}  // namespace

int RunReg(Arguments args) {
  if (WantsHelp(args)) {
    fputs(kUsage, stdout);
    return kExitOk;
  }
  if (args.empty()) {
    return Usage("reg needs a subcommand");
  }
  std::string_view verb = args[0];
  if (verb == "oem-set") {
    return OemSet(args.subspan(1));
  }
  if (verb == "oem-show") {
    return OemShow(args.subspan(1));
  }
  if (verb == "oem-unset") {
    return OemUnset(args.subspan(1));
  }
  if (verb != "get" && verb != "set" && verb != "delete" && verb != "list") {
    return Usage("unknown reg subcommand '" + std::string(verb) + "'");
  }
  if (args.size() < 2) {
    return Usage("reg " + std::string(verb) + " needs a HIVE");
  }
  std::optional<Hive> hive = ParseHive(args[1]);
  if (!hive) {
    return Usage("unknown hive '" + std::string(args[1]) + "'; use HKCU or HKLM");
  }
  Arguments rest = args.subspan(2);
  if (verb == "get")
    return Get(*hive, rest);
  if (verb == "set")
    return Set(*hive, rest);
  if (verb == "delete")
    return Delete(*hive, rest);
  return List(*hive, rest);
}

}  // namespace vvr::cli
