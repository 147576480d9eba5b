// One registered client of the service: its ids string (which entries it wants), its stub id
// (which window the pushes go to), the parameters it added, and whether it still waits for its
// first push. Records are shared between the stub registry and the pushes and request bodies
// that use them, so a record outlives its removal from the registry while one of them runs.

#ifndef VVR_MAINWND_STUB_CLIENT_H_
#define VVR_MAINWND_STUB_CLIENT_H_

#include <map>
#include <memory>
#include <string>

#include "base/locks.h"

struct cJSON;

// Frees a cJSON tree; for the owners below.
struct CJsonDeleter {
  void operator()(cJSON* json) const;
};
using JsonPtr = std::unique_ptr<cJSON, CJsonDeleter>;

class CStubClient {
 public:
  // Writes "Create stub client %s %s" (ids, stub).
  CStubClient(std::wstring ids, std::wstring stub);
  // Writes "Delete stub client %s %s" (ids, stub): the last owner let go.
  ~CStubClient();
  CStubClient(const CStubClient&) = delete;
  CStubClient& operator=(const CStubClient&) = delete;

  const std::wstring& ids() const { return ids_; }
  const std::wstring& stub() const { return stub_; }

  // What AddParam did.
  enum class ParamResult {
    kAdded,
    kKept,     // the key is present: it keeps its first value
    kRefused,  // a new key past the limits on a record's parameters (their count, or the
               // code units of all keys and values together)
  };
  // Adds the pair unless `key` is present: a key keeps its first value. Any thread.
  ParamResult AddParam(const std::wstring& key, const std::wstring& value);
  // Whether a push of `event` goes to this client: always for events other than 1; for event
  // 1 only while no push of any event was attempted before. Every call counts as an attempt.
  // User-interface thread.
  int ShouldPush(int event);
  // The first push is due again: the next push of any event goes out, event 1 included.
  // Called when the record's own client registers again (it may have restarted and lost what
  // it had). User-interface thread.
  void RenewFirstPush() { firstPushPending_ = 1; }
  // Whether no push of any event was attempted since the record was made or renewed.
  bool FirstPushPending() const { return firstPushPending_ != 0; }
  // The object {"ids": ids + suffix, then each parameter in key order}, names and values as
  // UTF-8; parameters with an empty key are left out. Null when the object cannot be made.
  // Any thread.
  JsonPtr BuildParamsJson(const std::string& suffix) const;

 private:
  std::map<std::wstring, std::wstring> params_;  // guarded by lock_
  size_t paramUnits_ = 0;                        // guarded by lock_: keys and values
  const std::wstring ids_;
  const std::wstring stub_;
  mutable _BaseModule::CCriticalSection lock_;
  int firstPushPending_ = 1;  // user-interface thread
};

#endif  // VVR_MAINWND_STUB_CLIENT_H_
