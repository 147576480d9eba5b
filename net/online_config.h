// The three online requests of the configuration engine: the module list (the version
// document) and the all and slow configuration, which send a JSON body. Failures are reported
// to the statistics endpoint and logged; answers go to the callback given with each request.
// One request of each kind may be in flight at a time.

#ifndef VVR_NET_ONLINE_CONFIG_H_
#define VVR_NET_ONLINE_CONFIG_H_

#include <functional>
#include <memory>
#include <string>

#include "base/locks.h"
#include "edition/oem_host_override.h"
#include "netlib/http_task.h"

class COnlineConfig : public IHttpTaskCallback {
 public:
  // (ok, text): ok is 1 with the answer's bytes.
  using Callback = std::function<void(int, const std::string&)>;

  COnlineConfig();  // initialises the OEM host override with levels 1
  virtual ~COnlineConfig();
  COnlineConfig(const COnlineConfig&) = delete;
  COnlineConfig& operator=(const COnlineConfig&) = delete;

  // Each returns 0 when the request was not started (one of its kind is in flight, which keeps
  // the callback given with that one; or no task could be made), else the task's Start result.
  // Called on the user-interface thread.
  int FetchVersionDoc(Callback callback);
  int FetchAllCfg(const std::string& body, Callback callback);
  int FetchSlowCfg(const std::string& body, Callback callback);

  // From the network library's worker thread. Calls the kind's callback on that thread.
  void OnTaskComplete(IHttpTask* task, const HttpTaskResult* result) override;

  // Cancels whatever is in flight; no callback runs after it returns.
  void CancelAll();

 private:
  enum Kind { kVersion, kAll, kSlow, kKinds };
  struct Slot {
    std::shared_ptr<IHttpTask> task;
    Callback callback;
  };

  // The common preparation: refuses while the kind is in flight, stores the callback, makes
  // the task. Null when the request cannot start.
  std::shared_ptr<IHttpTask> Prepare(Kind kind, Callback callback);
  int StartBodyRequest(Kind kind, const std::string& body, Callback callback);
  void Complete(Kind kind, const HttpTaskResult& result, const Callback& callback);

  Slot slots_[kKinds];
  // Guards slots_: written by the starting thread, emptied by the completion. Never held
  // while a callback runs, since a callback waits for the user-interface thread.
  _BaseModule::CCriticalSection lock_;
  COemHostOverride hostOverride_;
};

#endif  // VVR_NET_ONLINE_CONFIG_H_
