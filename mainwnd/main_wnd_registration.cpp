// The main window's side of client registration: the handlers of the clients' messages, the
// registration file and the pending set loaded from it at start-up.

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/log.h"
#include "edition/edition.h"
#include "edition/identity.h"
#include "edition/service_names.h"
#include "ipc/client_limits.h"
#include "ipc/ipc_message.h"
#include "mainwnd/client_text.h"
#include "mainwnd/main_wnd.h"
#include "mainwnd/reg_client_file.h"
#include "platform/paths.h"
#include "platform/profile.h"
#include "platform/text.h"
#include "platform/ui.h"

namespace platform = vvr::platform;

namespace {

// Whether stub `stub`'s window no longer exists: its client is gone, and whoever registers
// its ids string next may take the record over.
bool StubWindowGone(const std::wstring& stub) {
  std::wstring prefix = GetStubWndClassPrefix(1);
  if (prefix.empty()) {
    return false;  // no edition, no window names: nothing can be told apart
  }
  std::wstring name = prefix + stub;
  return !platform::IsWindow(platform::FindWindow(name, name));
}

// A text of a drop line: a dropped text may be long, and a line past the log's limit would
// be lost whole.
std::wstring Shown(const std::wstring& text) {
  constexpr size_t kShownChars = 100;
  if (text.size() <= kShownChars) {
    return LogText(text);
  }
  return LogText(std::wstring_view(text).substr(0, kShownChars)) + L"...";
}

}  // namespace

int CMainWnd::RegClient(const IPC::Message& message) {
  std::vector<std::wstring> texts = vvr::ReadClientTexts(message, 2);
  texts.resize(2);
  const std::wstring& stub = texts[0];
  const std::wstring& ids = texts[1];
  // No window to push to, no entry to push, or a text that cannot be kept as it came (a NUL
  // would cut it in the request bodies, a lone surrogate could never be written back to the
  // registration file, an ids string past its limit would crowd the file's section).
  if (stub.empty() || ids.empty() || !vvr::IsKeepableClientText(stub, vvr::ipc::kMaxStubIdUnits) ||
      !vvr::IsKeepableClientText(ids, vvr::ipc::kMaxIdsUnits)) {
    SmartLogW(L"drop register client [%ls], stub [%ls]", Shown(ids).c_str(), Shown(stub).c_str());
    return 0;
  }
  CStubRegistry::AdmitResult admitted =
      stubs_.Admit(ids, stub, vvr::ipc::kMaxRecords, StubWindowGone);
  switch (admitted.admission) {
    case CStubRegistry::Admission::kFull:
      SmartLogW(L"drop register client [%ls], stub [%ls]", Shown(ids).c_str(), Shown(stub).c_str());
      return 0;
    case CStubRegistry::Admission::kHeld:
      // One client per ids string: the newcomer gets nothing while the holder lives.
      SmartLogW(L"client [%ls] held by stub [%ls], stub [%ls] not registered", Shown(ids).c_str(),
                Shown(admitted.holder).c_str(), Shown(stub).c_str());
      ArmSlowTimer();
      return 0;
    case CStubRegistry::Admission::kTakenOver:
      SmartLogW(L"take over client [%ls] from stub [%ls], stub [%ls]", Shown(ids).c_str(),
                Shown(admitted.holder).c_str(), Shown(stub).c_str());
      break;
    case CStubRegistry::Admission::kAdded:
      if (admitted.evicted != nullptr) {
        SmartLogW(L"records full, client [%ls] of stub [%ls] gone, dropped for [%ls]",
                  Shown(admitted.evicted->ids()).c_str(), Shown(admitted.evicted->stub()).c_str(),
                  Shown(ids).c_str());
      }
      break;
    case CStubRegistry::Admission::kRenewed:
      break;
  }
  int isNew = admitted.admission == CStubRegistry::Admission::kAdded ? 1 : 0;
  if (isNew) {
    // Read first: the update thread's own lock is never taken while the pending lock is held.
    bool updateThreadRuns = UpdateThreadRuns();
    _BaseModule::CAutoLocker lock(&pendingLock_);
    if (pending_.erase(ids) != 0) {
      if (pending_.empty() && updateThreadRuns) {
        reRegisteredEvent_.Set();
      }
    } else if (!registrationFile_.empty()) {
      // Queued before the push below, which writes it first.
      WriteRegistration(ids);
    }
  }
  // A client that registers is served from the cache at once whenever the cache holds its
  // entry, whatever the network is doing: before the first module-list result, while its
  // entry waits for a download, while the download fails. The download's own push follows.
  std::shared_ptr<CVersionCfgItem> item = configMgr_.GetVersionItem(platform::WideToUtf8(ids));
  int state = configMgr_.VS_Init();
  if (item != nullptr && item->event() != VevovuRerera::CFG_EVENT_DELETED &&
      configMgr_.GetCfgData(platform::WideToUtf8(ids)).has_value()) {
    SendCfgToStub(ids, VevovuRerera::CFG_EVENT_CURRENT);
    SmartLogW(L"CMainWnd::RegClient ids=%ls VS_Init=%lu", LogText(ids).c_str(),
              static_cast<unsigned long>(state));
  } else {
    SmartLogW(L"no cache, ids=%ls,stub=%ls", LogText(ids).c_str(), LogText(stub).c_str());
    if (item == nullptr && state != 0) {
      // A misspelt ids string would otherwise wait for ever without a word.
      SmartLogW(L"register client [%ls]: not in the module list", LogText(ids).c_str());
    }
  }
  ArmSlowTimer();
  return isNew;
}

void CMainWnd::UnregClient(const IPC::Message& message) {
  vvr::ipc::ClientIds client;
  vvr::ipc::ParseUnregClient(message, &client);
  std::shared_ptr<CStubClient> record = stubs_.Find(client.ids);
  if (record != nullptr && record->stub() != client.stub) {
    // A late word from a client that is gone (or from a second one) must not take the entry
    // from the client that holds it.
    SmartLogW(L"unregister client [%ls] from stub [%ls] ignored, held by stub [%ls]",
              Shown(client.ids).c_str(), Shown(client.stub).c_str(), Shown(record->stub()).c_str());
    return;
  }
  // The file keeps the ids string: the client is expected at the next start all the same.
  stubs_.Delete(client.ids);
}

void CMainWnd::AddClientParam(const IPC::Message& message) {
  std::vector<std::wstring> texts = vvr::ReadClientTexts(message, 4);
  texts.resize(4);
  const std::wstring& stub = texts[0];
  const std::wstring& ids = texts[1];
  const std::wstring& key = texts[2];
  const std::wstring& value = texts[3];
  auto drop = [&] {
    SmartLogW(L"drop client param [%ls], stub [%ls], client [%ls]", Shown(key).c_str(),
              Shown(stub).c_str(), Shown(ids).c_str());
  };
  if (!vvr::IsKeepableClientText(stub, vvr::ipc::kMaxStubIdUnits) ||
      !vvr::IsKeepableClientText(ids, vvr::ipc::kMaxIdsUnits) ||
      !vvr::IsKeepableClientText(key, vvr::ipc::kMaxParamKeyUnits) ||
      !vvr::IsKeepableClientText(value, vvr::ipc::kMaxParamValueUnits)) {
    drop();
    return;
  }
  std::shared_ptr<CStubClient> record = stubs_.Find(ids);
  if (record != nullptr && record->stub() != stub) {
    SmartLogW(L"stub[%ls] client[%ls] add %ls=%ls ignored, held by stub[%ls]", Shown(stub).c_str(),
              Shown(ids).c_str(), Shown(key).c_str(), Shown(value).c_str(),
              Shown(record->stub()).c_str());
    return;
  }
  if (record != nullptr && record->AddParam(key, value) == CStubClient::ParamResult::kRefused) {
    drop();
    return;
  }
  SmartLogW(L"stub[%ls] client[%ls] add %ls=%ls", LogText(stub).c_str(), LogText(ids).c_str(),
            LogText(key).c_str(), LogText(value).c_str());
}

void CMainWnd::WriteRegistration(const std::wstring& ids) {
  if (!unwrittenSet_.insert(ids).second) {
    return;
  }
  unwritten_.push_back(ids);
  if (writeTimerArmed_) {
    return;
  }
  if (platform::SetTimer(window(), TIMER_WRITE_REGISTRATIONS, kRegistrationWriteDelayMs)) {
    writeTimerArmed_ = true;
    return;
  }
  WriteQueuedRegistrations();
}

void CMainWnd::FlushRegistrations() {
  if (writeTimerArmed_) {
    platform::KillTimer(window(), TIMER_WRITE_REGISTRATIONS);
    writeTimerArmed_ = false;
  }
  _BaseModule::CAutoLocker lock(&pendingLock_);
  WriteQueuedRegistrations();
}

void CMainWnd::WriteQueuedRegistrations() {
  std::vector<std::wstring> queued;
  queued.swap(unwritten_);
  unwrittenSet_.clear();
  if (queued.empty() || registrationFile_.empty()) {
    return;
  }
  // What each ids string's write did, for the lines written once the file is.
  struct Outcome {
    const std::wstring* ids;
    bool skipped = false;  // an earlier one of the batch found the file full
    std::vector<std::string> removed;
    vvr::RegistrationWrite write = vvr::RegistrationWrite::kNotStorable;
  };
  if (registrationFileFull_) {
    // Nothing was left to remove at the last try, and only the start-up's timeout marks keys
    // "0": a flood of new clients does not read the whole file once each.
    for (const std::wstring& ids : queued) {
      SmartLogW(L"registration file full, client [%ls] not written", Shown(ids).c_str());
    }
    return;
  }
  std::vector<Outcome> outcomes;
  // A failure only costs the clients their wait at the next start; the file stays as it was.
  platform::Status status = platform::ProfileEdit(
      registrationFile_, [&](std::string_view text) -> std::optional<std::string> {
        outcomes.clear();
        bool full = false;
        std::string edited(text);
        for (const std::wstring& ids : queued) {
          Outcome outcome{&ids};
          if (full) {
            outcome.skipped = true;
          } else {
            edited = vvr::AddRegistration(edited, ids, &outcome.removed, &outcome.write);
            full = outcome.write == vvr::RegistrationWrite::kFull;
          }
          outcomes.push_back(std::move(outcome));
        }
        return edited;
      });
  if (!status.ok()) {
    const std::wstring why = LogText(platform::Utf8ToWide(status.message()));
    for (const std::wstring& ids : queued) {
      SmartLogW(L"client [%ls] not written to the registration file, %ls", Shown(ids).c_str(),
                why.c_str());
    }
    return;
  }
  for (const Outcome& outcome : outcomes) {
    if (outcome.skipped) {
      SmartLogW(L"registration file full, client [%ls] not written", Shown(*outcome.ids).c_str());
      continue;
    }
    for (const std::string& key : outcome.removed) {
      SmartLogW(L"remove client [%ls] from the registration file",
                LogText(platform::Utf8ToWide(key)).c_str());
    }
    if (outcome.write == vvr::RegistrationWrite::kFull) {
      registrationFileFull_ = true;
      SmartLogW(L"registration file full, client [%ls] not written", Shown(*outcome.ids).c_str());
    }
  }
}

int CMainWnd::LoadRegClients() {
  std::wstring path;
  {
    _BaseModule::CAutoLocker lock(&pendingLock_);
    if (registrationFile_.empty()) {
      std::wstring dataDirectory = GetDataDirectory(1);
      if (dataDirectory.empty()) {
        // No edition detected: there is no data directory, and a path made from nothing would
        // name a file in whatever folder the host runs in.
        return 0;
      }
      std::wstring folder = platform::JoinPath(dataDirectory, vvr::kKeptFolder);
      if (!platform::IsDirectory(folder)) {
        platform::CreateDirectories(folder);
      }
      registrationFile_ = platform::JoinPath(folder, vvr::kRegistrationFile);
    }
    path = registrationFile_;
  }
  if (!platform::PathExists(path)) {
    return 0;
  }
  std::optional<std::set<std::wstring>> ids = vvr::ReadPendingIds(platform::ProfileReadText(path));
  if (!ids) {
    return 0;
  }
  _BaseModule::CAutoLocker lock(&pendingLock_);
  pending_ = std::move(*ids);
  return 1;
}
