/*
 * Reads and writes single registry values, opening the key anew for each access and keeping no
 * state. ReadRegistryText fetches raw bytes through ReadRegistryValue and has RegistryText judge
 * them; UntypedRegistryText decodes a value already fetched, whatever its type. Writing passes
 * bytes on unchecked, so text needs its own closing NUL to be read back.
 */
#include "base/registry_util.h"

#include <memory>
#include <string_view>

#include "platform/text.h"

using vvr::platform::RegistryKey;
using vvr::platform::RegValue;

std::optional<std::wstring> RegistryText(const RegValue& value, size_t maxBytes) {
  if (value.data.size() > maxBytes ||
      (value.type != vvr::platform::kRegSz && value.type != vvr::platform::kRegExpandSz)) {
    return std::nullopt;
  }
  if (value.data.empty()) {
    return std::wstring();
  }
  // Whole UTF-16 units ending in a NUL is what every writer of these values stores; anything
  // else is refused rather than guessed at.
  size_t size = value.data.size();
  // Data that is neither empty nor odd-sized has at least two bytes, so size - 2 cannot wrap.
  if (size % 2 != 0 || value.data[size - 1] != '\0' || value.data[size - 2] != '\0') {
    return std::nullopt;
  }
  std::wstring text = vvr::platform::Utf16LeToWide(value.data);
  return text.substr(0, text.find(L'\0'));
}

std::optional<std::wstring> UntypedRegistryText(const RegValue& value, size_t maxBytes) {
  if (value.data.size() > maxBytes) {
    return std::nullopt;
  }
  // Counted in UTF-16 units, as the reader's buffer is, not in the characters they make.
  size_t units = 0;
  // Both bytes must be zero to end the text: 41 00 is a letter, not an end.
  while (units < value.data.size() / 2 &&
         (value.data[2 * units] != '\0' || value.data[2 * units + 1] != '\0')) {
    ++units;
  }
  // With maxBytes 8, three units pass and four are refused, although their 8 bytes passed the
  // first check.
  if (units + 1 > maxBytes / 2) {
    return std::nullopt;
  }
  return vvr::platform::Utf16LeToWide(std::string_view(value.data).substr(0, 2 * units));
}

bool ReadRegistryValue(vvr::platform::Hive hive, std::wstring_view key, std::wstring_view name,
                       RegValue* value) {
  std::unique_ptr<RegistryKey> opened;
  return RegistryKey::Open(hive, key, RegistryKey::Access::kRead, &opened).ok() &&
         opened->QueryValue(name, value).ok();
}

std::wstring ReadRegistryText(vvr::platform::Hive hive, std::wstring_view key,
                              std::wstring_view name, size_t maxBytes) {
  RegValue value;
  if (!ReadRegistryValue(hive, key, name, &value)) {
    return std::wstring();
  }
  // A missing, refused or truly empty value all look alike to the caller.
  return RegistryText(value, maxBytes).value_or(std::wstring());
}

bool WriteRegistryValue(vvr::platform::Hive hive, std::wstring_view key, std::wstring_view name,
                        uint32_t type, std::string_view data) {
  std::unique_ptr<RegistryKey> opened;
  return RegistryKey::Open(hive, key, RegistryKey::Access::kCreate, &opened).ok() &&
         opened->SetValue(name, type, data).ok();
}
