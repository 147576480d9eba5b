// Feeds arbitrary OEM override entries, as a manufacturer's installer or anyone with write
// access to the machine hive may have left them, to the entry decoder, and checks that an
// accepted entry yields two non-empty texts without NUL. Beside that, a service name and host
// taken from the input and enciphered as the installer enciphers them must decode back.
//
// Input: byte 0 chooses the value's type (low 4 bits); the rest up to the first NUL is the value
// name (UTF-8), the rest after it the value's bytes. Without a NUL, the whole rest is the name
// and the bytes are empty.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/blowfish.h"
#include "edition/deployment.h"
#include "edition/oem_host_override.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace {

void Check(bool condition) {
  if (!condition) {
    std::abort();
  }
}

// The value as the installer writes it: the base64 text as UTF-16LE with its terminator.
vvr::platform::RegValue TextValue(const std::string& text) {
  vvr::platform::RegValue value;
  value.type = vvr::platform::kRegSz;
  value.data = vvr::platform::WideToUtf16Le(vvr::platform::Utf8ToWide(text));
  value.data.append(2, '\0');
  return value;
}

void CheckRoundTrip(std::string_view service, std::string_view host) {
  // Only texts that survive the trip through wide text can come back as they went.
  std::wstring wideService = vvr::platform::Utf8ToWide(service);
  std::wstring wideHost = vvr::platform::Utf8ToWide(host);
  if (wideService.empty() || wideHost.empty() || wideService.find(L'\0') != std::wstring::npos ||
      wideHost.find(L'\0') != std::wstring::npos ||
      vvr::platform::WideToUtf8(wideService) != service ||
      vvr::platform::WideToUtf8(wideHost) != host) {
    return;
  }
  std::string key = vvr::platform::WideToUtf8(vvr::CurrentDeployment().oemKey);
  std::string name;
  std::string data;
  Check(BlowfishEncryptToBase64(service, key, name));
  Check(BlowfishEncryptToBase64(host, key, data));
  vvr::platform::RegValue value = TextValue(data);
  if (value.data.size() > 8192) {
    return;  // too long for the reader's buffer: refused, rightly
  }
  std::wstring decodedService;
  std::wstring decodedHost;
  Check(DecodeOemEntry(vvr::platform::Utf8ToWide(name), value, &decodedService, &decodedHost));
  Check(decodedService == wideService && decodedHost == wideHost);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) {
    return 0;
  }
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  size_t nul = rest.find('\0');
  std::string_view name = rest.substr(0, nul);
  std::string_view bytes =
      nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);

  vvr::platform::RegValue value;
  value.type = data[0] & 0x0F;
  value.data.assign(bytes);
  std::wstring service;
  std::wstring host;
  if (DecodeOemEntry(vvr::platform::Utf8ToWide(name), value, &service, &host)) {
    Check(!service.empty() && !host.empty());
    Check(service.find(L'\0') == std::wstring::npos && host.find(L'\0') == std::wstring::npos);
  }
  CheckRoundTrip(name, bytes);
  return 0;
}
