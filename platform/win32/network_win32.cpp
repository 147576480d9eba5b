// The online test asks WinINet's connection state first and the IP helper's adapter list after
// it; fetches go through the URL moniker functions, and a report's URL leaves WinINet's cache
// before it is fetched.

#include "platform/win32/windows_headers.h"

#include <iphlpapi.h>
#include <urlmon.h>
#include <wininet.h>

#include <cstdio>
#include <vector>

#include "platform/file.h"
#include "platform/network.h"
#include "platform/network_internal.h"
#include "platform/no_destructor.h"
#include "platform/text.h"
#include "platform/win32/win32_util.h"

namespace vvr::platform {

namespace {

constexpr DWORD kConnectedStates =
    INTERNET_CONNECTION_MODEM | INTERNET_CONNECTION_LAN | INTERNET_CONNECTION_PROXY;

// The two answers as routes: a connected state is one route through a gateway and needs no
// adapter list; otherwise each adapter of the list is a route, through a gateway when it names
// one.
class ConnectionRouteTables : public IRouteTables {
 public:
  std::vector<Route> Routes() override {
    DWORD state = 0;
    if (InternetGetConnectedState(&state, 0) && (state & kConnectedStates) != 0) {
      return {Route{"connection state", true, true}};
    }
    std::vector<Route> routes;
    // Room for one adapter first, then once the room the call asked for.
    ULONG size = sizeof(IP_ADAPTER_INFO);
    std::vector<unsigned char> buffer(size);
    ULONG result = GetAdaptersInfo(reinterpret_cast<IP_ADAPTER_INFO*>(buffer.data()), &size);
    if (result == ERROR_BUFFER_OVERFLOW) {
      buffer.resize(size);
      result = GetAdaptersInfo(reinterpret_cast<IP_ADAPTER_INFO*>(buffer.data()), &size);
    }
    if (result != NO_ERROR) {
      return routes;
    }
    for (auto* entry = reinterpret_cast<IP_ADAPTER_INFO*>(buffer.data()); entry != nullptr;
         entry = entry->Next) {
      routes.push_back(Route{entry->AdapterName, true,
                             internal::NamesGateway(entry->GatewayList.IpAddress.String)});
    }
    return routes;
  }
};

// The URL as it goes out: escaped, and only over HTTP, since the moniker functions would as
// readily open a local file.
Status RequestUrl(std::string_view url, std::wstring* wide) {
  const std::string address = internal::EscapeForRequest(url);
  if (address.rfind("http://", 0) != 0 && address.rfind("https://", 0) != 0) {
    return Status::Error(ErrorKind::kInvalidInput, address + ": not an http or https URL");
  }
  *wide = Utf8ToWide(address);
  return Status::Ok();
}

Status DownloadFailure(const char* call, std::string_view url, HRESULT result) {
  const bool late = result == INET_E_CONNECTION_TIMEOUT;
  char code[16];
  snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(result));
  return Status::Error(late ? ErrorKind::kTimedOut : ErrorKind::kIoError,
                       std::string(url) + ": " + call + " failed with " + code,
                       static_cast<int>(result));
}

}  // namespace

IRouteTables& SystemRouteTables() {
  // Never destroyed: detached report threads may still test the route while the process exits.
  static NoDestructor<ConnectionRouteTables> tables;
  return *tables;
}

void ForgetCachedCopy(std::string_view url) {
  std::wstring wide;
  if (RequestUrl(url, &wide).ok()) {
    // No entry is the usual answer, and it is as good as a removed one.
    DeleteUrlCacheEntryW(wide.c_str());
  }
}

Status Fetch(std::string_view url, uint32_t /*timeoutMs*/, size_t maxBodyBytes, std::string* body) {
  if (body != nullptr) {
    body->clear();
  }
  std::wstring wide;
  if (Status checked = RequestUrl(url, &wide); !checked.ok()) {
    return checked;
  }
  wchar_t cacheFile[MAX_PATH] = {};
  const HRESULT result =
      URLDownloadToCacheFileW(nullptr, wide.c_str(), cacheFile, MAX_PATH, 0, nullptr);
  if (FAILED(result)) {
    return DownloadFailure("URLDownloadToCacheFileW", WideToUtf8(wide), result);
  }
  Status read = Status::Ok();
  if (body != nullptr) {
    read = ReadFile(cacheFile, maxBodyBytes, body);
    if (!read.ok()) {
      body->clear();
    }
  }
  // The answer is in, or not wanted: no copy of it stays in the cache folder.
  DeleteFileW(cacheFile);
  return read;
}

Status FetchAndDiscard(std::string_view url, uint32_t timeoutMs) {
  return Fetch(url, timeoutMs, 0, nullptr);
}

Status FetchToFile(std::string_view url, uint32_t /*timeoutMs*/, size_t /*maxBodyBytes*/,
                   std::wstring_view target) {
  std::wstring wide;
  if (Status checked = RequestUrl(url, &wide); !checked.ok()) {
    return checked;
  }
  const HRESULT result =
      URLDownloadToFileW(nullptr, wide.c_str(), win32::Terminated(target).c_str(), 0, nullptr);
  if (FAILED(result)) {
    return DownloadFailure("URLDownloadToFileW", WideToUtf8(wide), result);
  }
  return Status::Ok();
}

}  // namespace vvr::platform
