#include "netlib/curl_transfer.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "netlib/http_task.h"
#include "netlib/net_task.h"

namespace vvr::netlib {

namespace {

bool StartsWithIgnoreCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && EqualsIgnoreCase(text.substr(0, prefix.size()), prefix);
}

std::string_view Trim(std::string_view text) {
  const char* const kSpace = " \t\r\n";
  std::size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) {
    return std::string_view();
  }
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

}  // namespace

CurlTransfer::CurlTransfer(std::shared_ptr<NetTask> task, std::uint64_t id)
    : task_(std::move(task)), id_(id) {}

CurlTransfer::~CurlTransfer() = default;

bool CurlTransfer::AddHeader(const std::string& line) {
  // curl_slist_append leaves the list untouched when it fails.
  curl_slist* extended = curl_slist_append(headers_.get(), line.c_str());
  if (extended == nullptr) {
    return false;
  }
  headers_.release();
  headers_.reset(extended);
  return true;
}

bool CurlTransfer::Configure(const RequestSettings& request, const TransferLimits& limits) {
  easy_.reset(curl_easy_init());
  if (!easy_) {
    return false;
  }
  CURL* easy = easy_.get();
  bool ok = true;
  auto set = [&](CURLoption option, auto value) {
    ok = curl_easy_setopt(easy, option, value) == CURLE_OK && ok;
  };

  set(CURLOPT_URL, request.url.c_str());
  // A URL may come from outside settings: never let it reach files or other protocols, not
  // even through a redirect.
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, 5L);
  // Many threads of the host may use libcurl; signals for time-outs would hit any of them.
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_CONNECTTIMEOUT_MS, limits.connectTimeoutMs);
  set(CURLOPT_TIMEOUT_MS, limits.totalTimeoutMs);
  set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxBodyBytes));
  set(CURLOPT_WRITEFUNCTION, &CurlTransfer::OnBody);
  set(CURLOPT_WRITEDATA, static_cast<void*>(this));
  set(CURLOPT_HEADERFUNCTION, &CurlTransfer::OnHeader);
  set(CURLOPT_HEADERDATA, static_cast<void*>(this));
  set(CURLOPT_PRIVATE, static_cast<void*>(this));

  if (request.kind == 1) {
    postData_ = request.postData;
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(postData_.size()));
    set(CURLOPT_POSTFIELDS, postData_.data());
  } else {
    set(CURLOPT_HTTPGET, 1L);
  }

  for (const auto& [name, value] : request.headers) {
    // "Name;" is libcurl's way to send a header with an empty value ("Name:" would drop it).
    ok = AddHeader(value.empty() ? name + ";" : name + ": " + value) && ok;
  }
  if (request.kind == 1 && !HasHeader(request, "Content-Type")) {
    ok = AddHeader("Content-Type: application/json") && ok;
  }
  if (request.kind == 1 && !HasHeader(request, "Expect")) {
    // No "Expect: 100-continue" round trip before larger bodies.
    ok = AddHeader("Expect:") && ok;
  }
  // The two options are independent: "gzip" is what we ask the server for, "ungzip" whether
  // we decode what it sends. Decoding in libcurl also makes it send its own Accept-Encoding,
  // which only "gzip" may do; a header the caller set wins over both.
  ungzip_ = request.ungzip;
  bool callerEncoding = HasHeader(request, "Accept-Encoding");
  if (request.ungzip) {
    set(CURLOPT_ACCEPT_ENCODING, request.gzip ? "gzip" : "");
    if (!request.gzip && !callerEncoding) {
      ok = AddHeader("Accept-Encoding:") && ok;
    }
  } else if (request.gzip && !callerEncoding) {
    ok = AddHeader("Accept-Encoding: gzip") && ok;
  }
  set(CURLOPT_HTTPHEADER, headers_.get());
  return ok;
}

std::size_t CurlTransfer::OnBody(char* data, std::size_t size, std::size_t count, void* self) {
  auto* transfer = static_cast<CurlTransfer*>(self);
  std::size_t length = size * count;
  // A short count makes libcurl fail the transfer with CURLE_WRITE_ERROR.
  return AppendWithinCap(&transfer->body_, data, length) ? length : 0;
}

std::size_t CurlTransfer::OnHeader(char* data, std::size_t size, std::size_t count, void* self) {
  auto* transfer = static_cast<CurlTransfer*>(self);
  std::string_view line(data, size * count);
  constexpr std::string_view kContentEncoding = "Content-Encoding:";
  if (StartsWithIgnoreCase(line, "HTTP/")) {
    // A new answer begins (after a redirect or an interim answer): forget the last one's.
    transfer->encoded_ = false;
  } else if (StartsWithIgnoreCase(line, kContentEncoding)) {
    std::string_view coding = Trim(line.substr(kContentEncoding.size()));
    transfer->encoded_ = !coding.empty() && !EqualsIgnoreCase(coding, "identity");
  }
  return line.size();
}

void CurlTransfer::Finish(CURLcode code) {
  CURL* easy = easy_.get();
  long httpStatus = 0;
  curl_off_t announced = -1;
  curl_off_t wireBytes = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &httpStatus);
  curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
  curl_easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &wireBytes);

  TransferOutcome outcome;
  outcome.error = static_cast<std::int32_t>(code);
  outcome.cutShort = code == CURLE_PARTIAL_FILE;
  outcome.httpStatus = httpStatus;
  outcome.announced = announced;
  outcome.wireBytes = wireBytes;
  outcome.decoded = ungzip_ && encoded_;
  outcome.body = &body_;
  HttpTaskResult result = MakeResult(outcome);
  task_->Complete(id_, result);
}

}  // namespace vvr::netlib
