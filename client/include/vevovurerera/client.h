// The client library of the VevovuRerera configuration service: a product process opens the
// channel as one stub, tells the service which configuration entries it wants (an ids
// string), adds key/value parameters to that registration, and receives each configuration
// text the service pushes to it.
//
// One client per process. Every call is noexcept and reports failure as a Result; texts are
// UTF-8. The library starts two threads of the channel and one of its own, which owns the
// stub's window, and with a push callback one more, which runs it. When the service restarts,
// the client registers again by itself (see Open).

#ifndef VEVOVURERERA_CLIENT_H_
#define VEVOVURERERA_CLIENT_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#if defined(__GNUC__)
#define VEVOVURERERA_CLIENT_API __attribute__((visibility("default")))
#else
#define VEVOVURERERA_CLIENT_API
#endif

namespace vevovurerera {

enum class Result : int {
  kOk = 0,
  kInvalidArgument = 1,  // an empty stub id or ids string, a text holding a NUL or longer
                         // than the service keeps, or a text too long for a message
  kNoEdition = 2,        // no window names given and no edition found
  kAlreadyOpen = 3,      // this process has an open client already
  kStubIdInUse = 4,      // a window of another process holds this stub id
  kChannelFailed = 5,    // the stub's window or the channel's threads could not be created
  kClosed = 6,           // the client is closed
  kTimedOut = 7,         // nothing arrived, or not everything was sent, in time
  kCallbackSet = 8,      // WaitForPush on a client whose pushes go to its callback
  kNotDelivered = 9,     // a message went out, but the service's window was gone or did not answer
};

// A short English text for a result ("ok", "timed out", ...).
VEVOVURERERA_CLIENT_API const char* ResultText(Result result) noexcept;

// Message types of the two pushes.
inline constexpr int kPushConfig = 4;      // the configuration of the ids string
inline constexpr int kPushSlowConfig = 5;  // the slow configuration of the ids string

// Update events a push carries.
inline constexpr int kEventCurrent = 1;  // the configuration as it stands
inline constexpr int kEventDeleted = 2;
inline constexpr int kEventUpdated = 3;

struct Push {
  int type = 0;       // kPushConfig or kPushSlowConfig
  std::string stub;   // the stub id it was addressed to: this client's
  std::string ids;    // the ids string it answers
  int32_t event = 0;  // kEventCurrent, kEventDeleted or kEventUpdated
  std::string data;   // the configuration text, as the service sent it
};

struct ClientOptions {
  // This client's stub id: it names the stub's window, so it must be unique on the desktop.
  std::string stubId;

  // The service's window names. Left empty, they are those of the edition the process belongs
  // to: `productCode` chooses its row of the deployment data ("kestrel"); otherwise the
  // edition is detected as the service detects it, by its host executable, looked for in the
  // folder above this library's own folder and then in the folder of the process's executable.
  // Both names given override all of that: for processes not installed in an edition's folder.
  std::string mainWindowClass;   // the service's window class name
  std::string stubWindowPrefix;  // the prefix of stub window names
  std::string productCode;

  // When set, every push is handed to it on a thread of the library's own, one at a time, in
  // the order of arrival, and WaitForPush is not available. However long it takes, the
  // stub's window goes on taking pushes, which wait for it in order. It may call any method of
  // the client, Close included, but must not throw.
  std::function<void(const Push&)> onPush;
};

class VEVOVURERERA_CLIENT_API Client {
 public:
  // Opens the channel as stub `options.stubId`. Returns null with the reason in *result
  // (when given) on failure. Messages sent before the service's window exists wait in the
  // channel until it appears. Once the client has seen a service, a service window that goes
  // and comes back (a restart of the host) is told again, by the library, every ids string
  // still registered and its parameters, as they were first sent.
  static std::unique_ptr<Client> Open(ClientOptions options, Result* result) noexcept;

  // Closes the client (see Close).
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Queue a message to the service; each returns kOk once it is queued, not when it has been
  // delivered (see Flush). Register asks for the configuration of `ids`; AddParam adds a
  // key/value pair to that registration (the first value of a key stays); Unregister ends it.
  // kInvalidArgument for an empty ids string and for a text the service would not keep as
  // sent: one holding a NUL, an ids string over 1024 UTF-16 code units, a key over 128, a
  // value over 1024. One client holds an ids string at a time: see docs/client.md.
  Result Register(std::string_view ids) noexcept;
  Result AddParam(std::string_view ids, std::string_view key, std::string_view value) noexcept;
  Result Unregister(std::string_view ids) noexcept;

  // Waits until the messages queued so far have left the queue, at most `timeout`: kOk when
  // the service took every message that left it since the previous Flush (or Open),
  // kNotDelivered when it did not take one (its window was gone, or did not answer in time).
  // kTimedOut also when there has been no service window yet: messages wait for the first.
  Result Flush(std::chrono::milliseconds timeout) noexcept;

  // Takes the oldest push not yet taken, waiting up to `timeout` for one; a timeout longer
  // than the clock can count (milliseconds::max()) waits without limit. kTimedOut when none
  // came, kClosed once the client is closed and every push was taken.
  Result WaitForPush(Push* out, std::chrono::milliseconds timeout) noexcept;

  // Closes the stub's window and the channel: messages not yet sent are discarded, pushes
  // arrive no more, and a WaitForPush under way returns kClosed. A callback under way is
  // waited for (unless it is the caller), and pushes still waiting for the callback are
  // dropped. Later calls return kClosed.
  void Close() noexcept;

  const std::string& stub_id() const noexcept;

  // Made by Open; the state is the library's own.
  struct Impl;
  explicit Client(std::shared_ptr<Impl> impl) noexcept;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace vevovurerera

#endif  // VEVOVURERERA_CLIENT_H_
