/*
 * Maps each ids string to one shared record and decides which stub may hold it. Admit builds on
 * the other methods: it looks the ids string up, then adds, renews or replaces the record or turns
 * the stub away, evicting a gone client when the map is full. lock_ is held only for short steps
 * on the map, and callbacks run with it released. What was looked up before such a gap is
 * therefore checked again before the map changes.
 */
#include "mainwnd/stub_registry.h"

#include <iterator>
#include <utility>
#include <vector>

#include "base/log.h"

int CStubRegistry::Register(const std::wstring& ids, const std::wstring& stub) {
  std::shared_ptr<CStubClient> client;
  {
    _BaseModule::CAutoLocker lock(&lock_);
    if (clients_.count(ids) != 0) {
      return 0;
    }
  }
  // Made outside the lock: its construction writes a log line.
  client = std::make_shared<CStubClient>(ids, stub);
  int added = 0;
  {
    _BaseModule::CAutoLocker lock(&lock_);
    // emplace leaves an existing record alone: if another thread added the ids string between the
    // two locks, the result is 0 and the record made here is discarded.
    added = clients_.emplace(ids, client).second ? 1 : 0;
  }
  SmartLogW(L"end register client [%ls] = %d", LogText(ids).c_str(), added);
  return added;
}

CStubRegistry::AdmitResult CStubRegistry::Admit(
    const std::wstring& ids, const std::wstring& stub, size_t maxRecords,
    const std::function<bool(const std::wstring& holder)>& holderGone) {
  AdmitResult result;
  std::shared_ptr<CStubClient> held = Find(ids);
  if (held == nullptr) {
    // Only a new ids string needs room. With maxRecords 3 and three records, one of them gone, the
    // drop leaves two and Register makes it three again.
    if (Count() >= maxRecords && !DropOneGone(holderGone, &result.evicted)) {
      result.admission = Admission::kFull;
      return result;
    }
    int added = Register(ids, stub);
    result.record = Find(ids);
    result.admission = added != 0 ? Admission::kAdded : Admission::kRenewed;
    if (added == 0 && result.record != nullptr && result.record->stub() != stub) {
      // Another registration came first meanwhile: it holds the record.
      result.admission = Admission::kHeld;
      result.holder = result.record->stub();
    } else if (added == 0 && result.record != nullptr) {
      result.record->RenewFirstPush();
    }
    return result;
  }
  result.record = held;
  if (held->stub() == stub) {
    // The same record stays, parameters included; only its first push becomes due again.
    held->RenewFirstPush();
    result.admission = Admission::kRenewed;
    return result;
  }
  result.holder = held->stub();
  if (!holderGone(result.holder)) {
    result.admission = Admission::kHeld;
    return result;
  }
  // Made outside the lock: its construction writes a log line.
  auto successor = std::make_shared<CStubClient>(ids, stub);
  {
    _BaseModule::CAutoLocker lock(&lock_);
    auto found = clients_.find(ids);
    if (found == clients_.end() || found->second != held) {
      // Changed meanwhile; the registry only changes on the user-interface thread, so this is
      // a caller on another thread: leave what it made.
      result.admission = Admission::kHeld;
      result.record = found == clients_.end() ? nullptr : found->second;
      return result;
    }
    // The new record starts without the old one's parameters. held still owns the old one, so its
    // closing log line is not written under the lock.
    found->second = successor;
  }
  result.record = std::move(successor);
  result.admission = Admission::kTakenOver;
  return result;
}

std::vector<std::shared_ptr<CStubClient>> CStubRegistry::Snapshot() const {
  std::vector<std::shared_ptr<CStubClient>> clients;
  _BaseModule::CAutoLocker lock(&lock_);
  clients.reserve(clients_.size());
  for (const auto& [ids, client] : clients_) {
    clients.push_back(client);
  }
  return clients;
}

// Picks the first gone client in ids order, not the oldest: with a, b and c registered and b and c
// gone, b is dropped. The map is compared with the snapshot before erasing, since the ids string
// may have passed to another record while holderGone ran.
bool CStubRegistry::DropOneGone(const std::function<bool(const std::wstring& holder)>& holderGone,
                                std::shared_ptr<CStubClient>* evicted) {
  const std::vector<std::shared_ptr<CStubClient>> clients = Snapshot();
  for (const std::shared_ptr<CStubClient>& client : clients) {
    if (!holderGone(client->stub())) {
      continue;
    }
    _BaseModule::CAutoLocker lock(&lock_);
    auto found = clients_.find(client->ids());
    if (found != clients_.end() && found->second == client) {
      clients_.erase(found);
      *evicted = client;
      return true;
    }
  }
  return false;
}

int CStubRegistry::Delete(const std::wstring& ids) {
  std::shared_ptr<CStubClient> removed;
  {
    _BaseModule::CAutoLocker lock(&lock_);
    auto found = clients_.find(ids);
    if (found != clients_.end()) {
      // Moved out so that the record's destructor, which logs, cannot run under the lock.
      removed = std::move(found->second);
      clients_.erase(found);
    }
  }
  SmartLogW(L"end delete client [%ls] = %d", LogText(ids).c_str(), removed != nullptr ? 1 : 0);
  return removed != nullptr ? 1 : 0;
}

std::shared_ptr<CStubClient> CStubRegistry::Find(const std::wstring& ids) const {
  _BaseModule::CAutoLocker lock(&lock_);
  auto found = clients_.find(ids);
  return found == clients_.end() ? nullptr : found->second;
}

unsigned CStubRegistry::Count() const {
  _BaseModule::CAutoLocker lock(&lock_);
  return static_cast<unsigned>(clients_.size());
}

// The index counts in ids order and shifts as records come and go, so a walk by index can skip or
// repeat records where ForEach does not.
std::shared_ptr<CStubClient> CStubRegistry::GetAt(unsigned index) const {
  _BaseModule::CAutoLocker lock(&lock_);
  if (index >= clients_.size()) {
    return nullptr;
  }
  return std::next(clients_.begin(), static_cast<std::ptrdiff_t>(index))->second;
}

void CStubRegistry::Clear() {
  std::map<std::wstring, std::shared_ptr<CStubClient>> cleared;
  {
    _BaseModule::CAutoLocker lock(&lock_);
    cleared.swap(clients_);
  }
  // The records' last owners let go here, outside the lock: each writes its line.
}

void CStubRegistry::ForEach(
    const std::function<void(const std::shared_ptr<CStubClient>&)>& visit) const {
  const std::vector<std::shared_ptr<CStubClient>> clients = Snapshot();
  for (const std::shared_ptr<CStubClient>& client : clients) {
    visit(client);
  }
}
