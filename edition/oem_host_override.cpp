#include "edition/oem_host_override.h"

#include <memory>

#include "base/blowfish.h"
#include "base/registry_util.h"
#include "edition/deployment.h"
#include "edition/edition.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace {

using vvr::platform::Hive;
using vvr::platform::RegistryKey;
using vvr::platform::RegValue;

constexpr wchar_t kAppPaths[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\";
constexpr size_t kFlagBytes = 520;
constexpr size_t kNameChars = 4096;
constexpr size_t kDataBytes = 8192;

}  // namespace

std::wstring DecryptOemText(const std::wstring& text) {
  return DecryptRegistryText(text, vvr::CurrentDeployment().oemKey);
}

bool DecodeOemEntry(const std::wstring& name, const RegValue& value, std::wstring* service,
                    std::wstring* host) {
  std::optional<std::wstring> data = RegistryText(value, kDataBytes);
  if (!data) {
    return false;
  }
  *service = DecryptOemText(name);
  *host = DecryptOemText(*data);
  return !service->empty() && !host->empty();
}

bool COemHostOverride::Init(int levels) {
  return InitForProduct(GetProductCode(levels));
}

bool COemHostOverride::InitForProduct(const std::wstring& productCode) {
  productCode_ = productCode;
  std::wstring oemExe = GetOemExecutableName(productCode_);
  if (oemExe.empty()) {
    return false;
  }
  std::wstring appKey = std::wstring(kAppPaths) + oemExe;
  configKey_ = appKey + L"\\oemconfig";
  std::wstring flag = ReadRegistryText(Hive::kLocalMachine, appKey, L"oem_f", kFlagBytes);
  enabled_ = vvr::platform::EqualsIgnoreCase(flag, L"1") ? 1 : 0;
  if (enabled_) {
    LoadMap();
  }
  return true;
}

void COemHostOverride::LoadMap() {
  std::unique_ptr<RegistryKey> key;
  if (!RegistryKey::Open(Hive::kLocalMachine, configKey_, RegistryKey::Access::kRead, &key).ok()) {
    return;
  }
  std::wstring name;
  RegValue value;
  for (uint32_t index = 0; key->EnumValue(index, &name, &value).ok(); ++index) {
    // A name too long for the reader's buffer ends the enumeration there, as it would fail.
    if (name.size() >= kNameChars) {
      break;
    }
    std::wstring service;
    std::wstring host;
    if (DecodeOemEntry(name, value, &service, &host)) {
      hosts_[service] = host;
    }
  }
}

std::wstring COemHostOverride::Translate(const std::wstring& serviceName,
                                         const std::wstring& url) const {
  if (!enabled_) {
    return url;
  }
  auto entry = hosts_.find(serviceName);
  if (entry == hosts_.end()) {
    return url;
  }
  size_t scheme = url.find(L"://");
  if (scheme == std::wstring::npos || scheme == 0) {
    return url;
  }
  size_t start = scheme + 3;
  size_t end = url.find(L'/', start);
  std::wstring host =
      url.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
  size_t colon = host.find(L':');
  if (colon != std::wstring::npos && colon != 0) {
    host.resize(colon);
  }
  if (host.empty()) {
    return url;
  }
  // A replacement that names a port of its own ("host:port") also takes the place of the URL's
  // port: written into every occurrence of the host, it would leave two ports in the URL.
  const std::wstring& replacement = entry->second;
  size_t replacementColon = replacement.find(L':');
  bool withPort = replacementColon != std::wstring::npos && replacementColon != 0;
  std::wstring replacementHost = withPort ? replacement.substr(0, replacementColon) : replacement;
  // Every occurrence is replaced, left to right, as the override has always behaved: a host
  // that also appears in the path or query changes there too.
  std::wstring result;
  size_t from = 0;
  for (size_t at = url.find(host); at != std::wstring::npos; at = url.find(host, from)) {
    result.append(url, from, at - from).append(replacementHost);
    from = at + host.size();
  }
  result.append(url, from, std::wstring::npos);
  if (withPort) {
    size_t authorityEnd = result.find(L'/', start);
    result.replace(start,
                   authorityEnd == std::wstring::npos ? std::wstring::npos : authorityEnd - start,
                   replacement);
  }
  return result;
}
