// The registered clients of the service, one record per ids string in ordinal key order. Each
// operation takes the registry's lock for its own duration only, so a record it hands out may
// have left the registry by the time the caller uses it.

#ifndef VVR_MAINWND_STUB_REGISTRY_H_
#define VVR_MAINWND_STUB_REGISTRY_H_

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/locks.h"
#include "mainwnd/stub_client.h"

class CStubRegistry {
 public:
  CStubRegistry() = default;
  CStubRegistry(const CStubRegistry&) = delete;
  CStubRegistry& operator=(const CStubRegistry&) = delete;

  // 1 when a record for (ids, stub) was created and added, writing "end register client [%s] =
  // %d"; 0 without a line when the ids string is registered already (its record, with the stub
  // id of its first registration, stays as it is).
  int Register(const std::wstring& ids, const std::wstring& stub);

  // What a registration did to the record of its ids string.
  enum class Admission {
    kAdded,      // a new record, written "end register client [%s] = 1"
    kRenewed,    // the record's own stub id again: its first push is due again
    kTakenOver,  // another stub id held it and its window is gone: a new record for this stub
    kHeld,       // another stub id holds it and its window exists: nothing changed
    kFull,       // no record for the ids string, and `maxRecords` records exist whose
                 // clients' windows all exist: none made
  };
  struct AdmitResult {
    Admission admission = Admission::kHeld;
    std::shared_ptr<CStubClient> record;  // the record of the ids string afterwards, if any
    std::wstring holder;                  // kTakenOver, kHeld: the stub id that held it
    // kAdded at the limit: the record that made room, its client's window being gone.
    std::shared_ptr<CStubClient> evicted;
  };
  // A registration of (ids, stub) under the rule that a record belongs to the client holding
  // it: the same stub id renews it, another one takes it over only when `holderGone` says the
  // holder's window no longer exists (asked outside the lock, as it looks for a window). A
  // taken-over record is replaced whole, so its parameters go with the old holder. With
  // `maxRecords` records, a new one is made only in the place of the first record (in key
  // order) whose client's window is gone.
  AdmitResult Admit(const std::wstring& ids, const std::wstring& stub, size_t maxRecords,
                    const std::function<bool(const std::wstring& holder)>& holderGone);
  // Removes the record if there is one; writes "end delete client [%s] = %d" with 1 if it was
  // removed, else 0. The record itself goes when its last user lets go.
  int Delete(const std::wstring& ids);
  std::shared_ptr<CStubClient> Find(const std::wstring& ids) const;
  unsigned Count() const;
  // The record at `index` in key order; empty when index >= Count().
  std::shared_ptr<CStubClient> GetAt(unsigned index) const;
  void Clear();
  // Calls `visit` with each record in key order, on the records as they stood when the walk
  // began, without holding the lock meanwhile (a visit may log, push or register). Records
  // change only on the user-interface thread, which is the one walking, so this is the walk by
  // position that rereads the count at every step, in one pass instead of one per position.
  void ForEach(const std::function<void(const std::shared_ptr<CStubClient>&)>& visit) const;

 private:
  // The records as they stand, taken under the lock, to be walked without it.
  std::vector<std::shared_ptr<CStubClient>> Snapshot() const;
  // Removes the first record whose client's window is gone; false when every client lives.
  bool DropOneGone(const std::function<bool(const std::wstring& holder)>& holderGone,
                   std::shared_ptr<CStubClient>* evicted);

  mutable _BaseModule::CCriticalSection lock_;
  std::map<std::wstring, std::shared_ptr<CStubClient>> clients_;  // guarded by lock_
};

#endif  // VVR_MAINWND_STUB_REGISTRY_H_
