#include <curl/curl.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/file.h"
#include "platform/network.h"
#include "platform/network_internal.h"
#include "platform/no_destructor.h"

namespace vvr::platform {

namespace {

struct Sink {
  std::string* body;
  size_t maxBytes;
  bool overflowed = false;
};

size_t Collect(char* data, size_t size, size_t count, void* opaque) {
  Sink* sink = static_cast<Sink*>(opaque);
  size_t bytes = size * count;
  if (sink->body == nullptr) {
    return bytes;
  }
  if (sink->body->size() + bytes > sink->maxBytes) {
    sink->overflowed = true;
    return 0;  // ends the transfer
  }
  sink->body->append(data, bytes);
  return bytes;
}

struct CurlEasyDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};

// Redirects are followed as a browser would, but only to the schemes a report may use.
constexpr long kMaxRedirects = 10;

// The kernel's tables as the proc file system shows them. A table that cannot be read (IPv6
// switched off, say) contributes no routes.
class ProcRouteTables : public IRouteTables {
 public:
  std::vector<Route> Routes() override {
    std::vector<Route> routes;
    std::string table;
    if (ReadFile(L"/proc/net/route", kMaxTableBytes, &table).ok()) {
      routes = internal::ParseIpv4RouteTable(table);
    }
    if (ReadFile(L"/proc/net/ipv6_route", kMaxTableBytes, &table).ok()) {
      std::vector<Route> ipv6 = internal::ParseIpv6RouteTable(table);
      routes.insert(routes.end(), ipv6.begin(), ipv6.end());
    }
    return routes;
  }

 private:
  static constexpr size_t kMaxTableBytes = 1 << 20;
};

}  // namespace

IRouteTables& SystemRouteTables() {
  // Never destroyed: detached report threads may still test the route while the process exits.
  static NoDestructor<ProcRouteTables> tables;
  return *tables;
}

Status Fetch(std::string_view url, uint32_t timeoutMs, size_t maxBodyBytes, std::string* body) {
  if (body != nullptr) {
    body->clear();
  }
  static const CURLcode initialised = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (initialised != CURLE_OK) {
    return Status::Error(ErrorKind::kUnsupported, "the HTTP library cannot start");
  }
  std::unique_ptr<CURL, CurlEasyDeleter> curl(curl_easy_init());
  if (!curl) {
    return Status::Error(ErrorKind::kIoError, "the HTTP library cannot make a request");
  }
  std::string address = internal::EscapeForRequest(url);
  curl_easy_setopt(curl.get(), CURLOPT_URL, address.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl.get(), CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(timeoutMs));
  curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeoutMs));
  Sink sink{body, maxBodyBytes};
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &sink);
  CURLcode result = curl_easy_perform(curl.get());
  if (sink.overflowed) {
    body->clear();
    return Status::Error(ErrorKind::kTooLarge, address + ": the answer is larger than " +
                                                   std::to_string(maxBodyBytes) + " bytes");
  }
  if (result == CURLE_OPERATION_TIMEDOUT) {
    return Status::Error(ErrorKind::kTimedOut, address + ": " + curl_easy_strerror(result),
                         static_cast<int>(result));
  }
  if (result != CURLE_OK) {
    return Status::Error(ErrorKind::kIoError, address + ": " + curl_easy_strerror(result),
                         static_cast<int>(result));
  }
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) {
    if (body != nullptr) {
      body->clear();
    }
    return Status::Error(ErrorKind::kIoError, address + ": HTTP " + std::to_string(status),
                         static_cast<int>(status));
  }
  return Status::Ok();
}

void ForgetCachedCopy(std::string_view /*url*/) {
  // Reports are fetched without a cache here: nothing is kept that could answer for the server.
}

Status FetchAndDiscard(std::string_view url, uint32_t timeoutMs) {
  return Fetch(url, timeoutMs, 0, nullptr);
}

Status FetchToFile(std::string_view url, uint32_t timeoutMs, size_t maxBodyBytes,
                   std::wstring_view target) {
  std::string body;
  Status fetched = Fetch(url, timeoutMs, maxBodyBytes, &body);
  if (!fetched.ok()) {
    return fetched;
  }
  return ReplaceFile(target, body);
}

}  // namespace vvr::platform
