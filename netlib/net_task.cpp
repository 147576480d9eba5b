#include "netlib/net_task.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string_view>

#include "netlib/transport.h"

namespace vvr::netlib {

namespace {

void AppendUtf8(char32_t code, std::string* out) {
  if (code < 0x80) {
    out->push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (code >> 6)));
    out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else if (code < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (code >> 12)));
    out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (code >> 18)));
    out->push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

// The URL as UTF-8; false for text that is not well-formed (a lone surrogate, a code point
// beyond U+10FFFF). Wide strings are UTF-32 here and UTF-16 where wchar_t has 16 bits.
bool UrlToUtf8(const wchar_t* url, std::string* out) {
  for (const wchar_t* p = url; *p != L'\0'; ++p) {
    char32_t code = static_cast<char32_t>(*p);
    if constexpr (sizeof(wchar_t) == 2) {
      code &= 0xFFFF;
    }
    if (code >= 0xD800 && code <= 0xDBFF) {
      char32_t low = static_cast<char32_t>(p[1]);
      if (low < 0xDC00 || low > 0xDFFF) {
        return false;
      }
      code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
      ++p;
    } else if ((code >= 0xDC00 && code <= 0xDFFF) || code > 0x10FFFF) {
      return false;
    }
    AppendUtf8(code, out);
  }
  return true;
}

bool IsHeaderNameChar(char c) {
  return c > ' ' && c < 0x7F && c != ':';
}

}  // namespace

IHttpTask* NetTask::Create(const std::shared_ptr<Transport>& transport) {
  std::shared_ptr<NetTask> task;
  try {
    task = std::make_shared<NetTask>(transport);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  NetTask* raw = task.get();
  raw->self_ = std::move(task);
  return raw;
}

NetTask::NetTask(std::weak_ptr<Transport> transport) : transport_(std::move(transport)) {}

NetTask::~NetTask() = default;

void NetTask::SetCallback(IHttpTaskCallback* callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  callback_ = callback;
}

int NetTask::Start(int kind, const wchar_t* url) {
  RequestSettings request;
  if ((kind != 0 && kind != 1) || url == nullptr || !UrlToUtf8(url, &request.url) ||
      request.url.empty()) {
    return 0;
  }
  std::shared_ptr<Transport> transport = transport_.lock();
  if (!transport) {
    return 0;
  }
  std::uint64_t id = transport->NextTransferId();
  std::shared_ptr<NetTask> self;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (released_ || inFlight_ != 0) {
      return 0;
    }
    request.kind = kind;
    request.headers = headers_;
    request.postData = postData_;
    request.gzip = gzip_;
    request.ungzip = ungzip_;
    self = self_;
    // Marked before the transport can see the transfer, so that its completion is recognised.
    inFlight_ = id;
  }
  // Neither lock is held across the other: a Release that slips in here cancels an id the
  // transport has not seen yet, and the transfer then runs without a callback.
  if (!transport->Submit(std::move(self), id, request)) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (inFlight_ == id) {
      inFlight_ = 0;
    }
    return 0;
  }
  return 1;
}

void NetTask::Release() {
  std::shared_ptr<NetTask> keepAlive;
  std::uint64_t cancel = 0;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    released_ = true;
    cancel = inFlight_;
    inFlight_ = 0;
    // From inside the callback waiting would never end; the callback's own thread is the one
    // place where returning while it runs is what the caller expects.
    std::thread::id me = std::this_thread::get_id();
    callbackEnded_.wait(lock, [&] { return !inCallback_ || callbackThread_ == me; });
    keepAlive = std::move(self_);
  }
  if (cancel != 0) {
    if (std::shared_ptr<Transport> transport = transport_.lock()) {
      transport->Cancel(cancel);
    }
  }
  // `keepAlive` may be the last owner: nothing of this object is touched after this point.
}

void NetTask::SetHeader(const char* name, const char* value) {
  if (name == nullptr || *name == '\0') {
    return;
  }
  std::string_view nameText(name);
  std::string_view valueText(value != nullptr ? value : "");
  if (!std::all_of(nameText.begin(), nameText.end(), IsHeaderNameChar) ||
      valueText.find_first_of("\r\n") != std::string_view::npos) {
    return;  // would split the request into lines of the caller's making
  }
  std::lock_guard<std::mutex> lock(mutex_);
  auto same = std::find_if(headers_.begin(), headers_.end(), [&](const auto& header) {
    return EqualsIgnoreCase(header.first, name);
  });
  if (same != headers_.end()) {
    same->second = valueText;
  } else {
    headers_.emplace_back(nameText, valueText);
  }
}

void NetTask::SetPostData(int /*reserved*/, const char* body) {
  std::lock_guard<std::mutex> lock(mutex_);
  postData_ = body != nullptr ? body : "";
}

void NetTask::SetOption(const char* name, int value) {
  if (name == nullptr) {
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (std::strcmp(name, "gzip") == 0) {
    gzip_ = value != 0;
  } else if (std::strcmp(name, "ungzip") == 0) {
    ungzip_ = value != 0;
  }
}

void NetTask::Complete(std::uint64_t transferId, const HttpTaskResult& result) {
  IHttpTaskCallback* callback = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (released_ || inFlight_ != transferId) {
      return;
    }
    // Cleared first, so that the callback may start the task again.
    inFlight_ = 0;
    callback = callback_;
    if (callback == nullptr) {
      return;
    }
    inCallback_ = true;
    callbackThread_ = std::this_thread::get_id();
  }
  callback->OnTaskComplete(this, &result);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    inCallback_ = false;
  }
  callbackEnded_.notify_all();
}

}  // namespace vvr::netlib
