// The contract between the service and its network library: the interfaces the library hands
// out, the record it reports a finished request with, and the two exports the service looks
// up. The service includes this header to drive any library that honours it; our own library,
// RavArovud.so and RavArovud.dll, implements it. Only the C++ standard library is included here.
//
// The interfaces are called through their virtual tables, so the order of the virtual
// operations below is the contract, not a style choice: never reorder, insert or remove one.
// None of them has a virtual destructor (it would take table slots); a task is freed by its
// Release operation and nothing else.

#ifndef VVR_NETLIB_HTTP_TASK_H_
#define VVR_NETLIB_HTTP_TASK_H_

#include <cstddef>
#include <cstdint>

class IHttpTask;

// The record a finished request is reported with. The byte offsets are fixed by the contract
// and were first laid down for a 32-bit build, where `pHttpData` takes 4 bytes at 16 and the
// bytes 20..23 are unused; on a 64-bit build the pointer takes all of 16..23. The pointer
// shares its 8 bytes with an integer so that every later field sits at the same offset in both
// builds. Fields this library does not use are reserved and zero.
struct HttpTaskResult {
  std::uint32_t reserved0;
  // One of the vvr::kHttpTask... statuses: 0 and 1 are not final, 2 is done with data, any
  // other value is a failure.
  std::int32_t status;
  // Our library: the HTTP status of the last answer, 0 when none arrived.
  std::int32_t secondError;
  // Our library: the transfer's error code (libcurl's CURLcode on Linux, a Windows error
  // number, WinHTTP's or the system's, on Windows), 0 when the transfer itself succeeded.
  std::int32_t firstError;
  union {
    // The received bytes, followed by one NUL byte that `dwHttpDataLen` does not count. Valid
    // only while the completion callback runs; copy what you keep.
    const char* pHttpData;
    std::uint64_t pHttpDataSlot;  // keeps the slot 8 bytes wide on 32-bit builds too
  };
  // The number of bytes at `pHttpData`.
  std::uint32_t dwHttpDataLen;
  std::uint32_t reserved28[3];
  // Our library: the number of body bytes that came over the wire, before any decoding.
  std::int32_t extra;
  std::uint32_t reserved44[19];
  // The announced length of the body: the Content-Length of the answer. For a body the
  // library decoded, for an answer that announced no length, and for a transfer error, the
  // delivered length.
  std::uint32_t dwHttpDataCntLen;
  std::uint32_t reserved124;
};

static_assert(offsetof(HttpTaskResult, status) == 4);
static_assert(offsetof(HttpTaskResult, secondError) == 8);
static_assert(offsetof(HttpTaskResult, firstError) == 12);
static_assert(offsetof(HttpTaskResult, pHttpData) == 16);
static_assert(sizeof(const char*) <= 8, "the data pointer must fit in bytes 16..23");
static_assert(offsetof(HttpTaskResult, dwHttpDataLen) == 24);
static_assert(offsetof(HttpTaskResult, extra) == 40);
static_assert(offsetof(HttpTaskResult, dwHttpDataCntLen) == 120);
static_assert(sizeof(HttpTaskResult) == 128);

// Implemented by the caller of a task to learn how it ended.
class IHttpTaskCallback {
 public:
  // Slot 0. Called once per started request, with its final result, on the library's own
  // worker thread. `result` and the bytes it points at live only until this returns. May call
  // any operation of `task`, Release included.
  virtual void OnTaskComplete(IHttpTask* task, const HttpTaskResult* result) = 0;

 protected:
  ~IHttpTaskCallback() = default;
};

// One HTTP request. Set up with the setters, run with Start; a task whose request has ended
// may be started again. Every operation may be called from any thread.
class IHttpTask {
 public:
  // Slot 0. The object told about completions; null for none. Read when the request ends, so
  // a change while a request is in flight applies to that request.
  virtual void SetCallback(IHttpTaskCallback* callback) = 0;
  // Slot 1. kind 0: GET; kind 1: POST with the body given by SetPostData. `url` is an http or
  // https URL. Nonzero when the request was accepted: exactly one OnTaskComplete follows
  // (unless the task is released, or the library shut down, first). 0 when refused: an
  // unknown kind, a null, empty or ill-formed URL, a request of this task still in flight, or
  // the library shut down; nothing follows a refusal.
  virtual int Start(int kind, const wchar_t* url) = 0;
  // Slot 2. Unused: takes nothing, does nothing, returns 0.
  virtual int Reserved2() = 0;
  // Slot 3. Frees the task; the pointer is dead afterwards. A request in flight is cancelled.
  // Once Release has returned no callback of this task runs or is still running: called from
  // another thread while the task's callback runs, Release waits for the callback to return
  // (so never call it from a thread that callback waits on); called from inside the callback,
  // it returns at once and the task is freed after the callback returns.
  virtual void Release() = 0;
  // Slot 4. Adds a request header, replacing an earlier one of the same name (case does not
  // matter). An empty or null value sends the header with an empty value. A name that is
  // empty or holds a colon, a space or a control character, and a value that holds a line
  // break, are ignored. Applies to later Starts.
  virtual void SetHeader(const char* name, const char* value) = 0;
  // Slot 5. Unused: takes nothing, does nothing, returns 0.
  virtual int Reserved5() = 0;
  // Slot 6. The body of kind-1 requests, a NUL-terminated text (null: empty). `reserved` is
  // passed as 0 and ignored. Applies to later Starts.
  virtual void SetPostData(int reserved, const char* body) = 0;
  // Slots 7 to 11. Unused: take nothing, do nothing, return 0.
  virtual int Reserved7() = 0;
  virtual int Reserved8() = 0;
  virtual int Reserved9() = 0;
  virtual int Reserved10() = 0;
  virtual int Reserved11() = 0;
  // Slot 12. "gzip" (nonzero): ask for a compressed answer (Accept-Encoding: gzip). "ungzip"
  // (nonzero): decode a compressed answer. Both start as 0; other names are ignored. Applies
  // to later Starts.
  virtual void SetOption(const char* name, int value) = 0;

 protected:
  ~IHttpTask() = default;
};

// What "HttpInit" returns.
class ITaskFactory {
 public:
  // Slot 0. A new task, owned by the caller until its Release; null after "HttpUninit" or
  // when out of resources.
  virtual IHttpTask* CreateTask() = 0;

 protected:
  ~ITaskFactory() = default;
};

namespace vvr {

// Statuses of HttpTaskResult::status.
inline constexpr std::int32_t kHttpTaskPending = 0;  // not final; never reported by our library
inline constexpr std::int32_t kHttpTaskRunning = 1;  // not final; never reported by our library
inline constexpr std::int32_t kHttpTaskDone = 2;     // an HTTP 2xx answer; the body is the data
// The transfer worked but the answer's HTTP status was not 2xx: firstError is 0, secondError
// the HTTP status, the data the answer's body.
inline constexpr std::int32_t kHttpTaskHttpError = 3;
// The transfer failed (no connection, time-out, truncated or undecodable body, too large,
// bad URL...): firstError is the transport's code, secondError the HTTP status if one arrived.
inline constexpr std::int32_t kHttpTaskTransferError = 4;

// The exports, looked up by name. "HttpInit" starts the library (or returns the running
// one's factory) and returns its factory, null on failure; the factory stays valid for the
// life of the process. "HttpUninit" stops it: after it returns no callback runs and no
// request is in flight.
inline constexpr const char kHttpInitName[] = "HttpInit";
inline constexpr const char kHttpUninitName[] = "HttpUninit";
using HttpInitFunction = ITaskFactory* (*)();
using HttpUninitFunction = void (*)();

}  // namespace vvr

#endif  // VVR_NETLIB_HTTP_TASK_H_
