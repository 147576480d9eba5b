// The routes the online test reads come from the IP helper's adapter list (an adapter that is up
// with a gateway address gives a route through a gateway), and a GET is made with WinINet.

#include "platform/win32/windows_headers.h"

#include <iphlpapi.h>
#include <wininet.h>

#include <vector>

#include "platform/network.h"
#include "platform/network_internal.h"
#include "platform/no_destructor.h"
#include "platform/text.h"

namespace vvr::platform {

namespace {

class AdapterRouteTables : public IRouteTables {
 public:
  std::vector<Route> Routes() override {
    std::vector<Route> routes;
    ULONG size = 16 * 1024;
    std::vector<unsigned char> buffer;
    ULONG result = ERROR_BUFFER_OVERFLOW;
    for (int attempt = 0; attempt < 3 && result == ERROR_BUFFER_OVERFLOW; ++attempt) {
      buffer.resize(size);
      result = GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_INCLUDE_GATEWAYS, nullptr,
                                    reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
    }
    if (result != NO_ERROR) {
      return routes;
    }
    for (auto* entry = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); entry != nullptr;
         entry = entry->Next) {
      if (entry->IfType == IF_TYPE_SOFTWARE_LOOPBACK) {
        continue;
      }
      Route route;
      route.interfaceName = entry->AdapterName != nullptr ? entry->AdapterName : "";
      route.up = entry->OperStatus == IfOperStatusUp;
      route.viaGateway = entry->FirstGatewayAddress != nullptr;
      routes.push_back(route);
    }
    return routes;
  }
};

struct InternetHandle {
  explicit InternetHandle(HINTERNET opened) : handle(opened) {}
  ~InternetHandle() {
    if (handle != nullptr) {
      InternetCloseHandle(handle);
    }
  }
  InternetHandle(const InternetHandle&) = delete;
  InternetHandle& operator=(const InternetHandle&) = delete;
  HINTERNET handle;
};

}  // namespace

IRouteTables& SystemRouteTables() {
  // Never destroyed: detached report threads may still test the route while the process exits.
  static NoDestructor<AdapterRouteTables> tables;
  return *tables;
}

Status Fetch(std::string_view url, uint32_t timeoutMs, size_t maxBodyBytes, std::string* body) {
  if (body != nullptr) {
    body->clear();
  }
  const std::string address = internal::EscapeForRequest(url);
  if (address.rfind("http://", 0) != 0 && address.rfind("https://", 0) != 0) {
    return Status::Error(ErrorKind::kInvalidInput, address + ": not an http or https URL");
  }
  InternetHandle session(
      InternetOpenW(L"VevovuRerera", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0));
  if (session.handle == nullptr) {
    return Status::Error(ErrorKind::kIoError, "InternetOpenW failed",
                         static_cast<int>(GetLastError()));
  }
  DWORD timeout = timeoutMs;
  InternetSetOptionW(session.handle, INTERNET_OPTION_CONNECT_TIMEOUT, &timeout, sizeof timeout);
  InternetSetOptionW(session.handle, INTERNET_OPTION_RECEIVE_TIMEOUT, &timeout, sizeof timeout);
  InternetSetOptionW(session.handle, INTERNET_OPTION_SEND_TIMEOUT, &timeout, sizeof timeout);
  const std::wstring wideAddress = Utf8ToWide(address);
  InternetHandle request(InternetOpenUrlW(
      session.handle, wideAddress.c_str(), nullptr, 0,
      INTERNET_FLAG_NO_CACHE_WRITE | INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_UI, 0));
  if (request.handle == nullptr) {
    const DWORD error = GetLastError();
    return Status::Error(
        error == ERROR_INTERNET_TIMEOUT ? ErrorKind::kTimedOut : ErrorKind::kIoError,
        address + ": WinINet error " + std::to_string(error), static_cast<int>(error));
  }
  DWORD status = 0;
  DWORD length = sizeof status;
  if (!HttpQueryInfoW(request.handle, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status,
                      &length, nullptr)) {
    status = 0;
  }
  std::string received;
  char chunk[8192];
  for (;;) {
    DWORD got = 0;
    if (!InternetReadFile(request.handle, chunk, sizeof chunk, &got)) {
      const DWORD error = GetLastError();
      return Status::Error(
          error == ERROR_INTERNET_TIMEOUT ? ErrorKind::kTimedOut : ErrorKind::kIoError,
          address + ": read failed", static_cast<int>(error));
    }
    if (got == 0) {
      break;
    }
    if (body != nullptr) {
      if (received.size() + got > maxBodyBytes) {
        return Status::Error(ErrorKind::kTooLarge, address + ": the answer is larger than " +
                                                       std::to_string(maxBodyBytes) + " bytes");
      }
      received.append(chunk, got);
    }
  }
  if (status < 200 || status > 299) {
    return Status::Error(ErrorKind::kIoError, address + ": HTTP " + std::to_string(status),
                         static_cast<int>(status));
  }
  if (body != nullptr) {
    *body = std::move(received);
  }
  return Status::Ok();
}

}  // namespace vvr::platform
