#include "platform/notices.h"

#include <mutex>
#include <utility>

#include "platform/no_destructor.h"

namespace vvr::platform {

namespace {

struct Handler {
  std::mutex mutex;
  NoticeHandler handler;  // guarded by mutex
};

// Never destroyed: a thread still running while the process exits may give a notice.
Handler& TheHandler() {
  static NoDestructor<Handler> handler;
  return *handler;
}

}  // namespace

NoticeHandler SetNoticeHandler(NoticeHandler handler) {
  Handler& held = TheHandler();
  std::lock_guard<std::mutex> lock(held.mutex);
  std::swap(held.handler, handler);
  return handler;
}

void Notice(const std::string& text) {
  NoticeHandler handler;
  {
    // Called outside the lock, on a copy: a slow handler holds no other thread's notice.
    Handler& held = TheHandler();
    std::lock_guard<std::mutex> lock(held.mutex);
    handler = held.handler;
  }
  if (handler) {
    handler(text);
  }
}

}  // namespace vvr::platform
