#include "netlib/transfer.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <string_view>

#include "netlib/curl_http_task.h"
#include "netlib/http_task.h"

namespace vvr::netlib {

namespace {

char AsciiLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return AsciiLower(x) == AsciiLower(y);
         });
}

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

bool HasHeader(const RequestSettings& request, std::string_view name) {
  return std::any_of(request.headers.begin(), request.headers.end(),
                     [&](const auto& header) { return EqualsIgnoreCase(header.first, name); });
}

std::uint32_t ClampToU32(curl_off_t value) {
  if (value < 0) {
    return 0;
  }
  return static_cast<std::uint64_t>(value) > std::numeric_limits<std::uint32_t>::max()
             ? std::numeric_limits<std::uint32_t>::max()
             : static_cast<std::uint32_t>(value);
}

std::int32_t ClampToI32(curl_off_t value) {
  if (value < 0) {
    return 0;
  }
  return value > std::numeric_limits<std::int32_t>::max() ? std::numeric_limits<std::int32_t>::max()
                                                          : static_cast<std::int32_t>(value);
}

}  // namespace

Transfer::Transfer(std::shared_ptr<CurlHttpTask> task, std::uint64_t id)
    : task_(std::move(task)), id_(id) {}

Transfer::~Transfer() = default;

bool Transfer::AddHeader(const std::string& line) {
  // curl_slist_append leaves the list untouched when it fails.
  curl_slist* extended = curl_slist_append(headers_.get(), line.c_str());
  if (extended == nullptr) {
    return false;
  }
  headers_.release();
  headers_.reset(extended);
  return true;
}

bool Transfer::Configure(const RequestSettings& request, const TransferLimits& limits) {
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
  set(CURLOPT_WRITEFUNCTION, &Transfer::OnBody);
  set(CURLOPT_WRITEDATA, static_cast<void*>(this));
  set(CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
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

std::size_t Transfer::OnBody(char* data, std::size_t size, std::size_t count, void* self) {
  auto* transfer = static_cast<Transfer*>(self);
  std::size_t length = size * count;
  // A short count makes libcurl fail the transfer with CURLE_WRITE_ERROR.
  if (length > kMaxBodyBytes - transfer->body_.size()) {
    return 0;
  }
  try {
    transfer->body_.append(data, length);
  } catch (const std::bad_alloc&) {
    return 0;  // never unwind through libcurl
  }
  return length;
}

std::size_t Transfer::OnHeader(char* data, std::size_t size, std::size_t count, void* self) {
  auto* transfer = static_cast<Transfer*>(self);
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

void Transfer::Finish(CURLcode code) {
  CURL* easy = easy_.get();
  long httpStatus = 0;
  curl_off_t announced = -1;
  curl_off_t wireBytes = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &httpStatus);
  curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
  curl_easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &wireBytes);

  HttpTaskResult result;
  std::memset(&result, 0, sizeof(result));
  const bool success = httpStatus >= 200 && httpStatus <= 299;
  // The announced length describes the encoded body; once decoded, only the delivered length
  // means anything to the caller.
  const bool decoded = ungzip_ && encoded_;
  // A 2xx body that ended before its announced length is delivered with both lengths, so that
  // the caller's own checks decide: the slow configuration compares them, the other documents
  // fail to parse. A decoded body cut short has no such pair: the announced length counts
  // compressed bytes, and no length of the decoded text was ever announced, so handing it on
  // as received would make a cut text look whole. It fails as a transfer error instead.
  const bool cutShort = code == CURLE_PARTIAL_FILE && success && !decoded;
  if (code != CURLE_OK && !cutShort) {
    result.status = kHttpTaskTransferError;
  } else if (success) {
    result.status = kHttpTaskDone;
  } else {
    result.status = kHttpTaskHttpError;
  }
  result.firstError = static_cast<std::int32_t>(code);
  result.secondError = static_cast<std::int32_t>(httpStatus);
  result.pHttpData = body_.c_str();
  result.dwHttpDataLen = static_cast<std::uint32_t>(body_.size());
  result.dwHttpDataCntLen =
      (decoded || announced < 0) ? result.dwHttpDataLen : ClampToU32(announced);
  result.extra = ClampToI32(wireBytes);
  task_->Complete(id_, result);
}

}  // namespace vvr::netlib
