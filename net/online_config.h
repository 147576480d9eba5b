// The three online requests of the configuration engine: the module list (the version
// document) and the all and slow configuration, which send a JSON body. Failures are reported
// to the statistics endpoint and logged, then told to the failure callback given with the
// request; answers go to the callback given with each request. One request of each kind may be
// in flight at a time.

#ifndef VVR_NET_ONLINE_CONFIG_H_
#define VVR_NET_ONLINE_CONFIG_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/locks.h"
#include "edition/oem_host_override.h"
#include "netlib/http_task.h"

class COnlineConfig : public IHttpTaskCallback {
 public:
  // (ok, text): ok is 1 with the answer's bytes. They are the network library's own, valid
  // during the call only: an answer is never copied on its way to the reader.
  using Callback = std::function<void(int, std::string_view)>;
  // Called once the failure of a started request has been reported and logged: a transfer or
  // HTTP error, or a slow answer whose lengths disagree. Never for a request that did not start.
  using FailureCallback = std::function<void()>;

  COnlineConfig();  // initialises the OEM host override with levels 1
  virtual ~COnlineConfig();
  COnlineConfig(const COnlineConfig&) = delete;
  COnlineConfig& operator=(const COnlineConfig&) = delete;

  // Each returns 0 when the request was not started (one of its kind is in flight, which keeps
  // the callback given with that one; or no task could be made), else the task's Start result.
  // Called on the user-interface thread. `onFailure` is optional and, like `callback`, kept
  // only when the request starts.
  int FetchVersionDoc(Callback callback, FailureCallback onFailure = nullptr);
  int FetchAllCfg(const std::string& body, Callback callback, FailureCallback onFailure = nullptr);
  int FetchSlowCfg(const std::string& body, Callback callback, FailureCallback onFailure = nullptr);

  // From the network library's worker thread. Calls the kind's callbacks on that thread.
  void OnTaskComplete(IHttpTask* task, const HttpTaskResult* result) override;

  // Cancels whatever is in flight; no callback runs after it returns. Waits for a callback
  // that is running, so never call it from a thread that the callbacks wait for. The
  // destructor does the same.
  void CancelAll();

 private:
  enum Kind { kVersion, kAll, kSlow, kKinds };
  struct Slot {
    std::shared_ptr<IHttpTask> task;
    Callback callback;
    FailureCallback onFailure;
  };

  // The common preparation: refuses while the kind is in flight, makes the task and puts it
  // and the callback into the kind's slot. Null when the request cannot start.
  std::shared_ptr<IHttpTask> Prepare(Kind kind, Callback callback, FailureCallback onFailure);
  // Starts the prepared task; a refused start frees the kind's slot again.
  int Start(Kind kind, const std::shared_ptr<IHttpTask>& task, int httpKind,
            const std::wstring& url);
  int StartBodyRequest(Kind kind, const std::string& body, Callback callback,
                       FailureCallback onFailure);
  // Delivers the answer; false when the request failed (reported and logged by then).
  bool Complete(Kind kind, const HttpTaskResult& result, const Callback& callback);

  Slot slots_[kKinds];
  // Guards slots_: written by the starting thread, emptied by the completion. Never held
  // while a callback runs, since a callback waits for the user-interface thread.
  _BaseModule::CCriticalSection lock_;
  COemHostOverride hostOverride_;
};

#endif  // VVR_NET_ONLINE_CONFIG_H_
