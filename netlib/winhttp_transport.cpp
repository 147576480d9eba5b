// The Windows transport: WinHTTP in its asynchronous mode, driven by one thread of ours.
//
// WinHTTP reports progress on threads of its own through the status callback. The callback
// only queues what it was told; every handle, buffer and decision belongs to the worker thread,
// which also reports every ended request, so that completions come from one thread as they do
// on Linux. The asynchronous mode is what makes a request cancellable: closing its handle ends
// whatever WinHTTP is waiting for, where a blocked call of the synchronous mode would run on to
// its own time-out.
//
// What WinHTTP leaves to us, and the Linux transport gets from libcurl: the total time-out (a
// deadline the worker keeps), the size cap, and decoding (GzipDecoder: WinHTTP decompresses
// only on request, not at all where it runs under Wine, and decoding here keeps the cap the
// same for decoded text).

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "netlib/gzip_decoder.h"
#include "netlib/net_task.h"
#include "netlib/transport.h"
#include "platform/memory.h"

namespace vvr::netlib {

namespace {

// The first error numbers of the ends WinHTTP has no error of its own for.
constexpr std::int32_t kTooLargeError = ERROR_FILE_TOO_LARGE;
constexpr std::int32_t kUndecodableError = ERROR_INVALID_DATA;
// The connection closed before the announced length: WinHTTP's own number for a connection
// that ended, whether it reported one or only an early end of the body.
constexpr std::int32_t kCutShortError = ERROR_WINHTTP_CONNECTION_ERROR;
constexpr std::int32_t kTimedOutError = ERROR_WINHTTP_TIMEOUT;
// The socket layer's time-out number (WSAETIMEDOUT), which WinHTTP under Wine passes on.
constexpr std::int32_t kSocketTimedOutError = 10060;

constexpr DWORD kReadChunk = 64 * 1024;
constexpr DWORD kMaxRedirects = 5;
// How long the end of the transport waits for WinHTTP to let go of the handles it closed. A
// handle still held after it keeps its buffers: they are left allocated rather than freed
// under a read that may still land in them. Windows lets go at once; WinHTTP under Wine holds a
// request waiting for its answer until the answer or its time-out, so Stop stays prompt only
// with a short bound.
constexpr std::chrono::milliseconds kCloseWait{1000};

// What the status callback passes on: which request, what happened, and the one number
// that goes with it (bytes read, or the error).
struct Event {
  std::uint64_t id;
  DWORD status;
  DWORD value;
};

class WinHttpTransport;
struct Request;

// What the worker and WinHTTP's threads share. Each request's context points at a Slot
// holding the inbox, so a callback never needs the transport itself.
struct Inbox {
  std::mutex mutex;
  std::condition_variable changed;
  bool stopping = false;
  std::vector<std::unique_ptr<Request>> submitted;
  std::vector<std::uint64_t> cancelled;
  std::deque<Event> events;

  void Post(const Event& event) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      try {
        events.push_back(event);
      } catch (const std::bad_alloc&) {
        return;  // never unwind into WinHTTP; the request then ends by its deadline
      }
    }
    changed.notify_all();
  }
};

struct Slot {
  std::shared_ptr<Inbox> inbox;
  std::uint64_t id;
};

// One started request. Worker thread only, once submitted.
struct Request {
  enum class Phase { kSending, kReceiving, kReading, kClosing };

  std::shared_ptr<NetTask> task;
  std::uint64_t id = 0;
  RequestSettings settings;
  std::chrono::steady_clock::time_point deadline;
  Phase phase = Phase::kSending;
  std::unique_ptr<Slot> slot;
  HINTERNET connect = nullptr;
  HINTERNET handle = nullptr;
  std::vector<char> buffer;
  long httpStatus = 0;
  std::int64_t announced = -1;
  std::int64_t wireBytes = 0;
  bool decoded = false;
  std::unique_ptr<GzipDecoder> decoder;
  std::string body;
};

void CALLBACK OnStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
  if (context == 0) {
    return;  // the session or a connection handle, or a request before its context was set
  }
  const Slot* slot = reinterpret_cast<const Slot*>(context);
  DWORD value = 0;
  if (status == WINHTTP_CALLBACK_STATUS_READ_COMPLETE) {
    value = length;
  } else if (status == WINHTTP_CALLBACK_STATUS_REQUEST_ERROR && info != nullptr) {
    value = static_cast<const WINHTTP_ASYNC_RESULT*>(info)->dwError;
  } else if (status != WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE &&
             status != WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE &&
             status != WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) {
    return;
  }
  slot->inbox->Post(Event{slot->id, status, value});
}

bool Utf8ToWide(const std::string& text, std::wstring* out) {
  if (text.empty()) {
    out->clear();
    return true;
  }
  int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                   static_cast<int>(text.size()), nullptr, 0);
  if (length <= 0) {
    return false;
  }
  out->assign(static_cast<std::size_t>(length), L'\0');
  return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                             static_cast<int>(text.size()), out->data(), length) == length;
}

std::wstring AsciiToWide(std::string_view text) {
  return std::wstring(text.begin(), text.end());
}

// A header of the answer as text; empty when it is absent. `found` tells absent from empty.
std::wstring QueryText(HINTERNET handle, DWORD what, bool* found) {
  wchar_t buffer[256];
  DWORD size = sizeof(buffer);
  *found = WinHttpQueryHeaders(handle, what, WINHTTP_HEADER_NAME_BY_INDEX, buffer, &size,
                               WINHTTP_NO_HEADER_INDEX) != FALSE;
  if (!*found) {
    // Longer than any value we act on: present, and not one we know.
    *found = GetLastError() == ERROR_INSUFFICIENT_BUFFER;
    return *found ? std::wstring(L"?") : std::wstring();
  }
  return std::wstring(buffer, size / sizeof(wchar_t));
}

std::int64_t ParseLength(const std::wstring& text) {
  if (text.empty() || text.size() > 18) {
    return text.empty() ? -1 : INT64_MAX;
  }
  std::int64_t value = 0;
  for (wchar_t c : text) {
    if (c < L'0' || c > L'9') {
      return -1;
    }
    value = value * 10 + (c - L'0');
  }
  return value;
}

bool EqualsIgnoreCaseWide(const std::wstring& a, const wchar_t* b) {
  return CompareStringOrdinal(a.c_str(), -1, b, -1, TRUE) == CSTR_EQUAL;
}

class WinHttpTransport final : public Transport {
 public:
  struct Token {};
  WinHttpTransport(Token, const TransferLimits& limits)
      : limits_(limits), inbox_(std::make_shared<Inbox>()) {}
  ~WinHttpTransport() override {
    if (session_ != nullptr) {
      WinHttpCloseHandle(session_);
    }
  }
  WinHttpTransport(const WinHttpTransport&) = delete;
  WinHttpTransport& operator=(const WinHttpTransport&) = delete;

  static std::shared_ptr<WinHttpTransport> Start(const TransferLimits& limits) {
    auto transport = std::make_shared<WinHttpTransport>(Token{}, limits);
    // No agent name: no User-Agent header unless the caller sets one, as on Linux.
    transport->session_ =
        WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                    WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
    if (transport->session_ == nullptr) {
      return nullptr;
    }
    // Set on the session before any child handle exists: each inherits it.
    if (WinHttpSetStatusCallback(
            transport->session_, &OnStatus,
            WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES,
            0) == WINHTTP_INVALID_STATUS_CALLBACK) {
      return nullptr;
    }
    std::lock_guard<std::mutex> lock(transport->threadMutex_);
    try {
      // The thread holds the transport, so that a thread left to end on its own (Stop from a
      // callback) still has it.
      transport->thread_ = std::thread([self = transport] { self->Run(); });
    } catch (const std::system_error&) {
      return nullptr;
    }
    return transport;
  }

  const TransferLimits& limits() const override { return limits_; }

  std::uint64_t NextTransferId() override {
    // Process-wide: a late callback of a stopped transport's handle never names a request of
    // the next one.
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
  }

  bool Submit(std::shared_ptr<NetTask> task, std::uint64_t id,
              const RequestSettings& settings) override {
    std::unique_ptr<Request> request;
    try {
      request = std::make_unique<Request>();
      request->settings = settings;
      request->buffer.resize(kReadChunk);
    } catch (const std::bad_alloc&) {
      return false;
    }
    request->task = std::move(task);
    request->id = id;
    request->deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(limits_.totalTimeoutMs);
    {
      std::lock_guard<std::mutex> lock(inbox_->mutex);
      if (inbox_->stopping) {
        return false;
      }
      inbox_->submitted.push_back(std::move(request));
    }
    inbox_->changed.notify_all();
    return true;
  }

  void Cancel(std::uint64_t id) override {
    std::unique_ptr<Request> dropped;  // destroyed once the lock is let go
    {
      std::lock_guard<std::mutex> lock(inbox_->mutex);
      if (inbox_->stopping) {
        return;
      }
      auto& submitted = inbox_->submitted;
      auto it = std::find_if(submitted.begin(), submitted.end(),
                             [&](const auto& request) { return request->id == id; });
      if (it != submitted.end()) {
        dropped = std::move(*it);
        submitted.erase(it);
        return;
      }
      inbox_->cancelled.push_back(id);
    }
    inbox_->changed.notify_all();
  }

  void Stop() override {
    {
      std::lock_guard<std::mutex> lock(inbox_->mutex);
      inbox_->stopping = true;
    }
    inbox_->changed.notify_all();
    std::lock_guard<std::mutex> lock(threadMutex_);
    if (!thread_.joinable()) {
      return;
    }
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }

 private:
  void Run();
  void Begin(std::unique_ptr<Request> request);
  bool Open(Request* request, std::int32_t* error);
  void Handle(const Event& event);
  void ReadMore(Request* request);
  void TakeBody(Request* request, DWORD length);
  void EndOfBody(Request* request);
  // Reports the request's end to its task, then closes it.
  void Finish(Request* request, std::int32_t error, bool cutShort = false);
  // Closes the request's handles without a report; it leaves the map once WinHTTP has let
  // go of them.
  void Close(Request* request);
  bool Stopping() {
    std::lock_guard<std::mutex> lock(inbox_->mutex);
    return inbox_->stopping;
  }

  const TransferLimits limits_;
  const std::shared_ptr<Inbox> inbox_;
  HINTERNET session_ = nullptr;
  // Worker thread only.
  std::unordered_map<std::uint64_t, std::unique_ptr<Request>> requests_;
  bool freed_ = false;      // a request's memory was let go in this round of the loop
  std::mutex threadMutex_;  // guards thread_ between Start and Stop
  std::thread thread_;
};

void WinHttpTransport::Run() {
  for (;;) {
    std::vector<std::unique_ptr<Request>> submitted;
    std::vector<std::uint64_t> cancelled;
    std::deque<Event> events;
    {
      std::unique_lock<std::mutex> lock(inbox_->mutex);
      auto ready = [&] {
        return inbox_->stopping || !inbox_->submitted.empty() || !inbox_->cancelled.empty() ||
               !inbox_->events.empty();
      };
      auto next = std::chrono::steady_clock::time_point::max();
      for (const auto& [id, request] : requests_) {
        if (request->phase != Request::Phase::kClosing) {
          next = std::min(next, request->deadline);
        }
      }
      if (next == std::chrono::steady_clock::time_point::max()) {
        inbox_->changed.wait(lock, ready);
      } else {
        inbox_->changed.wait_until(lock, next, ready);
      }
      if (inbox_->stopping) {
        break;
      }
      submitted.swap(inbox_->submitted);
      cancelled.swap(inbox_->cancelled);
      events.swap(inbox_->events);
    }
    for (std::unique_ptr<Request>& request : submitted) {
      Begin(std::move(request));
    }
    for (std::uint64_t id : cancelled) {
      auto it = requests_.find(id);
      if (it != requests_.end() && it->second->phase != Request::Phase::kClosing) {
        Close(it->second.get());
      }
    }
    for (const Event& event : events) {
      Handle(event);
    }
    auto now = std::chrono::steady_clock::now();
    std::vector<Request*> late;
    for (const auto& [id, request] : requests_) {
      if (request->phase != Request::Phase::kClosing && request->deadline <= now) {
        late.push_back(request.get());
      }
    }
    for (Request* request : late) {
      Finish(request, kTimedOutError);
    }
    if (std::exchange(freed_, false)) {
      // Without this, a failed answer of the full 64 MiB would stay in the host's resident
      // memory, in blocks only our next answers could reuse.
      platform::ReleaseFreeMemory();
    }
  }

  // Stopping: nothing more is reported. Close what is open and wait for WinHTTP to give the
  // handles back, since their buffers may still be written until it has.
  std::vector<Request*> open;
  for (auto& [id, request] : requests_) {
    if (request->phase != Request::Phase::kClosing) {
      open.push_back(request.get());
    }
  }
  for (Request* request : open) {
    Close(request);  // may erase it from the map
  }
  std::vector<std::unique_ptr<Request>> unstarted;
  auto giveUp = std::chrono::steady_clock::now() + kCloseWait;
  std::unique_lock<std::mutex> lock(inbox_->mutex);
  unstarted.swap(inbox_->submitted);
  while (!requests_.empty()) {
    if (!inbox_->changed.wait_until(lock, giveUp, [&] { return !inbox_->events.empty(); })) {
      break;
    }
    std::deque<Event> events;
    events.swap(inbox_->events);
    for (const Event& event : events) {
      if (event.status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) {
        requests_.erase(event.id);
      }
    }
  }
  for (auto& [id, request] : requests_) {
    request.release();  // still held by WinHTTP: left allocated (see kCloseWait)
  }
  requests_.clear();
}

void WinHttpTransport::Begin(std::unique_ptr<Request> owned) {
  Request* request = owned.get();
  try {
    requests_.emplace(request->id, std::move(owned));
  } catch (const std::bad_alloc&) {
    return;  // dropped; nothing can be reported without the memory to hold it
  }
  std::int32_t error = 0;
  if (!Open(request, &error)) {
    Finish(request, error);
  }
}

bool WinHttpTransport::Open(Request* request, std::int32_t* error) {
  const RequestSettings& settings = request->settings;
  std::wstring url;
  if (!Utf8ToWide(settings.url, &url)) {
    *error = ERROR_WINHTTP_INVALID_URL;
    return false;
  }
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof(parts);
  parts.dwSchemeLength = static_cast<DWORD>(-1);
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(url.c_str(), 0, 0, &parts)) {
    *error = static_cast<std::int32_t>(GetLastError());
    return false;
  }
  if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) {
    *error = ERROR_WINHTTP_UNRECOGNIZED_SCHEME;
    return false;
  }
  std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
  path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (path.empty()) {
    path = L"/";
  }
  auto failed = [&] {
    *error = static_cast<std::int32_t>(GetLastError());
    return false;
  };

  request->connect = WinHttpConnect(session_, host.c_str(), parts.nPort, 0);
  if (request->connect == nullptr) {
    return failed();
  }
  request->handle =
      WinHttpOpenRequest(request->connect, settings.kind == 1 ? L"POST" : L"GET", path.c_str(),
                         nullptr, WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                         parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0);
  if (request->handle == nullptr) {
    return failed();
  }
  try {
    request->slot = std::make_unique<Slot>(Slot{inbox_, request->id});
  } catch (const std::bad_alloc&) {
    *error = ERROR_NOT_ENOUGH_MEMORY;
    return false;
  }
  DWORD_PTR context = reinterpret_cast<DWORD_PTR>(request->slot.get());
  if (!WinHttpSetOption(request->handle, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof(context))) {
    request->slot.reset();  // no callback will name it
    return failed();
  }

  // The wait for an answer is bounded by the receive-response option, not by the receive
  // time-out of WinHttpSetTimeouts where WinHTTP runs under Wine; both are set, and the
  // worker's own deadline bounds the whole request either way.
  const int connectMs = static_cast<int>(limits_.connectTimeoutMs);
  const int totalMs = static_cast<int>(limits_.totalTimeoutMs);
  DWORD responseMs = static_cast<DWORD>(totalMs);
  DWORD redirects = kMaxRedirects;
  if (!WinHttpSetTimeouts(request->handle, connectMs, connectMs, totalMs, totalMs) ||
      !WinHttpSetOption(request->handle, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &responseMs,
                        sizeof(responseMs)) ||
      !WinHttpSetOption(request->handle, WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS, &redirects,
                        sizeof(redirects))) {
    return failed();
  }

  std::vector<std::pair<std::string, std::string>> headers = settings.headers;
  if (settings.kind == 1 && !HasHeader(settings, "Content-Type")) {
    headers.emplace_back("Content-Type", "application/json");
  }
  // "gzip" asks the server for a compressed answer; "ungzip" decodes one whatever was asked.
  if (settings.gzip && !HasHeader(settings, "Accept-Encoding")) {
    headers.emplace_back("Accept-Encoding", "gzip");
  }
  for (const auto& [name, value] : headers) {
    // Added, never replaced: the task holds each name once, and a replacement with an empty
    // value would remove the header instead of sending it empty.
    std::wstring line = AsciiToWide(name) + L":";
    std::wstring wideValue;
    if (!value.empty() && Utf8ToWide(value, &wideValue)) {
      line += L" " + wideValue;
    }
    WinHttpAddRequestHeaders(request->handle, line.c_str(), static_cast<DWORD>(-1),
                             WINHTTP_ADDREQ_FLAG_ADD);
  }

  const std::string& body = settings.postData;
  const bool hasBody = settings.kind == 1 && !body.empty();
  const DWORD bodyLength = hasBody ? static_cast<DWORD>(body.size()) : 0;
  if (!WinHttpSendRequest(request->handle, WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                          hasBody ? const_cast<char*>(body.data()) : WINHTTP_NO_REQUEST_DATA,
                          bodyLength, bodyLength, context)) {
    return failed();
  }
  request->phase = Request::Phase::kSending;
  return true;
}

void WinHttpTransport::Handle(const Event& event) {
  auto it = requests_.find(event.id);
  if (it == requests_.end()) {
    return;
  }
  Request* request = it->second.get();
  if (event.status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) {
    // The request handle's last word: nothing of it can be written any more.
    requests_.erase(it);
    return;
  }
  if (request->phase == Request::Phase::kClosing) {
    return;
  }
  switch (event.status) {
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
      request->phase = Request::Phase::kReceiving;
      if (!WinHttpReceiveResponse(request->handle, nullptr)) {
        Finish(request, static_cast<std::int32_t>(GetLastError()));
      }
      break;
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE: {
      DWORD code = 0;
      DWORD size = sizeof(code);
      if (WinHttpQueryHeaders(
              request->handle, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
              WINHTTP_HEADER_NAME_BY_INDEX, &code, &size, WINHTTP_NO_HEADER_INDEX)) {
        request->httpStatus = static_cast<long>(code);
      }
      bool found = false;
      request->announced =
          ParseLength(QueryText(request->handle, WINHTTP_QUERY_CONTENT_LENGTH, &found));
      std::wstring coding = QueryText(request->handle, WINHTTP_QUERY_CONTENT_ENCODING, &found);
      const bool encoded = found && !coding.empty() && !EqualsIgnoreCaseWide(coding, L"identity");
      request->decoded = request->settings.ungzip && encoded;
      if (request->announced > static_cast<std::int64_t>(kMaxBodyBytes)) {
        Finish(request, kTooLargeError);
        break;
      }
      if (request->decoded) {
        if (!EqualsIgnoreCaseWide(coding, L"gzip") && !EqualsIgnoreCaseWide(coding, L"x-gzip") &&
            !EqualsIgnoreCaseWide(coding, L"deflate")) {
          Finish(request, kUndecodableError);
          break;
        }
        try {
          request->decoder = std::make_unique<GzipDecoder>();
        } catch (const std::bad_alloc&) {
          Finish(request, ERROR_NOT_ENOUGH_MEMORY);
          break;
        }
      }
      request->phase = Request::Phase::kReading;
      ReadMore(request);
      break;
    }
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      if (event.value == 0) {
        EndOfBody(request);
      } else {
        TakeBody(request, event.value);
      }
      break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR: {
      const bool shortOfAnnounced =
          request->announced >= 0 && request->wireBytes < request->announced;
      if (request->phase == Request::Phase::kReading && shortOfAnnounced) {
        Finish(request, kCutShortError, true);
      } else {
        // Where WinHTTP runs under Wine, the receive-response time-out fails with the socket's
        // own number instead of WinHTTP's.
        std::int32_t error = static_cast<std::int32_t>(event.value);
        Finish(request, error == kSocketTimedOutError ? kTimedOutError : error);
      }
      break;
    }
    default:
      break;
  }
}

void WinHttpTransport::ReadMore(Request* request) {
  if (!WinHttpReadData(request->handle, request->buffer.data(), kReadChunk, nullptr)) {
    Finish(request, static_cast<std::int32_t>(GetLastError()));
  }
}

void WinHttpTransport::TakeBody(Request* request, DWORD length) {
  const char* data = request->buffer.data();
  request->wireBytes += length;
  if (request->decoder) {
    switch (request->decoder->Feed(data, length, &request->body)) {
      case GzipDecoder::Result::kOk:
        break;
      case GzipDecoder::Result::kTooLarge:
        Finish(request, kTooLargeError);
        return;
      case GzipDecoder::Result::kCorrupt:
        Finish(request, kUndecodableError);
        return;
    }
  } else if (!AppendWithinCap(&request->body, data, length)) {
    Finish(request, kTooLargeError);
    return;
  }
  ReadMore(request);
}

void WinHttpTransport::EndOfBody(Request* request) {
  if (request->announced >= 0 && request->wireBytes < request->announced) {
    Finish(request, kCutShortError, true);
  } else if (request->decoder && !request->decoder->finished()) {
    Finish(request, kUndecodableError);
  } else {
    Finish(request, 0);
  }
}

void WinHttpTransport::Finish(Request* request, std::int32_t error, bool cutShort) {
  if (!Stopping()) {
    TransferOutcome outcome;
    outcome.error = error;
    outcome.cutShort = cutShort;
    outcome.httpStatus = request->httpStatus;
    outcome.announced = request->announced;
    outcome.wireBytes = request->wireBytes;
    outcome.decoded = request->decoded;
    outcome.body = &request->body;
    request->task->Complete(request->id, MakeResult(outcome));
  }
  Close(request);
}

void WinHttpTransport::Close(Request* request) {
  request->phase = Request::Phase::kClosing;
  request->task.reset();
  std::string().swap(request->body);
  request->decoder.reset();
  HINTERNET handle = std::exchange(request->handle, nullptr);
  if (request->connect != nullptr) {
    WinHttpCloseHandle(std::exchange(request->connect, nullptr));
  }
  const bool awaitClosing = handle != nullptr && request->slot != nullptr;
  if (handle != nullptr) {
    WinHttpCloseHandle(handle);
  }
  if (!awaitClosing) {
    // No context was ever set on a handle: nothing will name this request again.
    requests_.erase(request->id);
  }
  freed_ = true;
}

}  // namespace

std::shared_ptr<Transport> StartTransport(const TransferLimits& limits) {
  // Never unloaded once started, as the Linux build's library is linked never to be: a worker
  // left to end on its own (HttpUninit from a callback) and WinHTTP's calls of OnStatus for a
  // handle it still holds both run this library's code after the caller may have freed it.
  static const bool pinned = [] {
    HMODULE self = nullptr;
    return GetModuleHandleExW(
               GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
               reinterpret_cast<LPCWSTR>(&OnStatus), &self) != FALSE;
  }();
  if (!pinned) {
    return nullptr;
  }
  return WinHttpTransport::Start(limits);
}

}  // namespace vvr::netlib
