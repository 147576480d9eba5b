// Our IHttpTask: the settings of one request and the rules for delivering its one completion,
// the same over every transport. The task owns itself from CreateTask until Release (through
// `self_`); a transfer in flight holds it too, so the transport may still look at a released
// task until it drops the transfer.

#ifndef VVR_NETLIB_NET_TASK_H_
#define VVR_NETLIB_NET_TASK_H_

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "netlib/http_task.h"

namespace vvr::netlib {

class Transport;

class NetTask final : public IHttpTask {
 public:
  // A task whose requests run on `transport`; null when out of memory. The caller owns it
  // until it calls Release.
  static IHttpTask* Create(const std::shared_ptr<Transport>& transport);

  explicit NetTask(std::weak_ptr<Transport> transport);
  ~NetTask();
  NetTask(const NetTask&) = delete;
  NetTask& operator=(const NetTask&) = delete;

  void SetCallback(IHttpTaskCallback* callback) override;
  int Start(int kind, const wchar_t* url) override;
  int Reserved2() override { return 0; }
  void Release() override;
  void SetHeader(const char* name, const char* value) override;
  int Reserved5() override { return 0; }
  void SetPostData(int reserved, const char* body) override;
  int Reserved7() override { return 0; }
  int Reserved8() override { return 0; }
  int Reserved9() override { return 0; }
  int Reserved10() override { return 0; }
  int Reserved11() override { return 0; }
  void SetOption(const char* name, int value) override;

  // Delivers the end of transfer `transferId`, unless the task was released or that
  // transfer is no longer the one in flight. The transport's thread only.
  void Complete(std::uint64_t transferId, const HttpTaskResult& result);

 private:
  std::mutex mutex_;
  std::condition_variable callbackEnded_;
  const std::weak_ptr<Transport> transport_;
  std::shared_ptr<NetTask> self_;
  IHttpTaskCallback* callback_ = nullptr;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::string postData_;
  bool gzip_ = false;
  bool ungzip_ = false;
  bool released_ = false;
  std::uint64_t inFlight_ = 0;  // the id of the transfer in flight; 0 when none
  bool inCallback_ = false;
  std::thread::id callbackThread_;
};

}  // namespace vvr::netlib

#endif  // VVR_NETLIB_NET_TASK_H_
