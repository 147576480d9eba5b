// The system's clock, random source and machine facts.

#include <sys/random.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "platform/clock.h"
#include "platform/no_destructor.h"
#include "platform/random.h"
#include "platform/system_info.h"
#include "platform/thread.h"

namespace vvr::platform {

namespace {

class PosixClock : public IClock {
 public:
  uint32_t TickCount() override {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    uint64_t ms =
        static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
    return static_cast<uint32_t>(ms);
  }

  LocalTime Now() override {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    struct tm parts;
    localtime_r(&now.tv_sec, &parts);
    return LocalTime{parts.tm_year + 1900,
                     parts.tm_mon + 1,
                     parts.tm_mday,
                     parts.tm_hour,
                     parts.tm_min,
                     parts.tm_sec,
                     static_cast<int>(now.tv_nsec / 1000000)};
  }

  void Sleep(uint32_t milliseconds) override { SleepMs(milliseconds); }
};

class PosixRandomSource : public IRandomSource {
 public:
  bool NewGuid(Guid* out) override {
    size_t filled = 0;
    while (filled < out->size()) {
      ssize_t got = getrandom(out->data() + filled, out->size() - filled, 0);
      if (got < 0) {
        if (errno == EINTR) {
          continue;
        }
        return false;
      }
      filled += static_cast<size_t>(got);
    }
    // RFC 4122 version 4, in the memory order of a GUID: Data3's high nibble is byte 7's.
    (*out)[7] = static_cast<uint8_t>(((*out)[7] & 0x0F) | 0x40);
    (*out)[8] = static_cast<uint8_t>(((*out)[8] & 0x3F) | 0x80);
    return true;
  }
};

class PosixSystemInfo : public ISystemInfo {
 public:
  bool IsElevated() override { return geteuid() == 0; }

  std::string KernelRelease() override {
    struct utsname names;
    return uname(&names) == 0 ? std::string(names.release) : std::string();
  }

  // The service's version rules were written for a current release of another system; this
  // platform answers as such a release would.
  bool IsWindows10OrLater() override { return true; }
  bool IsWindows7OrOlder() override { return false; }
  bool Is64BitWindows() override { return sizeof(void*) == 8; }
};

}  // namespace

// Never destroyed: detached threads may still read the clock while the process exits.
IClock& SystemClock() {
  static NoDestructor<PosixClock> clock;
  return *clock;
}

IRandomSource& SystemRandomSource() {
  static NoDestructor<PosixRandomSource> source;
  return *source;
}

ISystemInfo& SystemSystemInfo() {
  static NoDestructor<PosixSystemInfo> info;
  return *info;
}

}  // namespace vvr::platform
