// The result of a platform call: success, or a failure with its kind and the operating
// system's own error number. Callers branch on the kind; the number is for log lines.

#ifndef VVR_PLATFORM_STATUS_H_
#define VVR_PLATFORM_STATUS_H_

#include <string>
#include <utility>

namespace vvr::platform {

enum class ErrorKind {
  kOk,
  kNotFound,       // the file, key, value or window does not exist
  kAccessDenied,   // exists, but this process may not do that to it
  kAlreadyExists,  // a guard or object that must be unique is held elsewhere
  kBusy,           // held by someone else right now; trying later may work
  kInvalidInput,   // the input is malformed or out of range
  kTooLarge,       // the input exceeds a fixed limit
  kTimedOut,
  kIoError,      // anything else the system reported
  kUnsupported,  // not available on this platform
};

class Status {
 public:
  Status() = default;  // success

  static Status Ok() { return Status(); }
  static Status Error(ErrorKind kind, std::string what, int systemCode = 0) {
    return Status(kind, std::move(what), systemCode);
  }

  bool ok() const { return kind_ == ErrorKind::kOk; }
  ErrorKind kind() const { return kind_; }
  bool Is(ErrorKind kind) const { return kind_ == kind; }
  // The system's error number behind the failure, 0 when there is none.
  int system_code() const { return systemCode_; }
  // What failed, naming the file, key or value at fault. Empty on success.
  const std::string& message() const { return message_; }

 private:
  Status(ErrorKind kind, std::string what, int systemCode)
      : kind_(kind), systemCode_(systemCode), message_(std::move(what)) {}

  ErrorKind kind_ = ErrorKind::kOk;
  int systemCode_ = 0;
  std::string message_;
};

}  // namespace vvr::platform

#endif  // VVR_PLATFORM_STATUS_H_
