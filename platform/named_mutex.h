// Named mutexes: a guard with a name, held by at most one holder at a time across every
// process of this user's desktop session. The service's single-instance check is built on it.

#ifndef VVR_PLATFORM_NAMED_MUTEX_H_
#define VVR_PLATFORM_NAMED_MUTEX_H_

#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/status.h"

namespace vvr::platform {

// The error number the service logs when the mutex is held by someone else (the Windows
// ERROR_ALREADY_EXISTS), whatever the platform reports underneath.
inline constexpr uint32_t kErrorAlreadyExists = 183;

// A held named mutex; destroying it releases the mutex.
class NamedMutex {
 public:
  // Creates the mutex `name`, owned by the caller. Every create is a separate holder, so a
  // second create of a held name fails even inside the holding process and thread:
  //   ok              *out holds the mutex;
  //   kAlreadyExists  another holder has it; *out is left empty (unlike Windows, no handle
  //                   to the existing mutex is handed out, so there is nothing to close);
  //   anything else   the mutex could not be created (empty or over-long name, runtime
  //                   folder unusable); *out is left empty, system_code() tells why.
  // Any name is accepted as it stands (case-sensitive, backslashes included): it never
  // names a file outside the folder where the mutexes live.
  static Status Create(std::wstring_view name, std::unique_ptr<NamedMutex>* out);

  virtual ~NamedMutex() = default;

  // A number identifying this holder, for log lines only; never 0.
  virtual uintptr_t handle_value() const = 0;
};

// The error number a log line gives for the result of NamedMutex::Create: 0 on success,
// kErrorAlreadyExists when held elsewhere, else the system's own number.
inline uint32_t NamedMutexError(const Status& status) {
  if (status.ok()) {
    return 0;
  }
  if (status.Is(ErrorKind::kAlreadyExists)) {
    return kErrorAlreadyExists;
  }
  return static_cast<uint32_t>(status.system_code());
}

}  // namespace vvr::platform

#endif  // VVR_PLATFORM_NAMED_MUTEX_H_
