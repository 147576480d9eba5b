// What the platform refuses on its own account, where no caller's result tells it: a file it
// will not read because it is no regular file (a FIFO would hold the reader for good), a trust
// certificate it will not count because others could have put it there. Each refusal is one
// line of text for the one process-wide handler, which the service points at its log.

#ifndef VVR_PLATFORM_NOTICES_H_
#define VVR_PLATFORM_NOTICES_H_

#include <functional>
#include <string>

namespace vvr::platform {

using NoticeHandler = std::function<void(const std::string& text)>;

// Installs the process-wide handler (an empty one: none) and returns the previous one. Any
// thread; a notice given meanwhile reaches one of the two.
NoticeHandler SetNoticeHandler(NoticeHandler handler);

// Hands one line (UTF-8, no line end) to the handler, on the calling thread, which may hold
// locks of its own: the handler must not call back into what gives notices. Nothing happens
// without a handler.
void Notice(const std::string& text);

}  // namespace vvr::platform

#endif  // VVR_PLATFORM_NOTICES_H_
