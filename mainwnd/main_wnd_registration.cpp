// The main window's side of client registration: the handlers of the clients' messages, the
// registration file and the pending set loaded from it at start-up.

#include <optional>
#include <set>
#include <string>
#include <utility>

#include "base/log.h"
#include "edition/identity.h"
#include "ipc/ipc_message.h"
#include "mainwnd/main_wnd.h"
#include "mainwnd/reg_client_file.h"
#include "platform/paths.h"
#include "platform/profile.h"
#include "platform/text.h"

namespace platform = vvr::platform;

namespace {

constexpr wchar_t kRegistrationFolder[] = L"VevovuRerera";
constexpr wchar_t kRegistrationFileName[] = L"regclient.dat";

}  // namespace

int CMainWnd::RegClient(const IPC::Message& message) {
  vvr::ipc::ClientIds client;
  vvr::ipc::ParseRegClient(message, &client);
  if (client.stub.empty() || client.ids.empty()) {
    // No window to push to, or no entry to push: a record would only add a key of nothing
    // to the registration file.
    SmartLogW(L"drop register client [%ls], stub [%ls]", client.ids.c_str(), client.stub.c_str());
    return 0;
  }
  int isNew = stubs_.Register(client.ids, client.stub);
  std::shared_ptr<CVersionCfgItem> item =
      configMgr_.GetVersionItem(platform::WideToUtf8(client.ids));
  int state = configMgr_.VS_Init();
  if (item != nullptr && state != 0 && item->event() == VevovuRerera::CFG_EVENT_CURRENT) {
    SendCfgToStub(client.ids, VevovuRerera::CFG_EVENT_CURRENT);
    SmartLogW(L"CMainWnd::RegClient ids=%ls VS_Init=%lu", client.ids.c_str(),
              static_cast<unsigned long>(state));
  } else {
    SmartLogW(L"no cache, ids=%ls,stub=%ls", client.ids.c_str(), client.stub.c_str());
    if (item == nullptr && state != 0) {
      // A misspelt ids string would otherwise wait for ever without a word.
      SmartLogW(L"register client [%ls]: not in the module list", client.ids.c_str());
    }
  }
  ArmSlowTimer();
  if (isNew) {
    // Read first: the update thread's own lock is never taken while the pending lock is held.
    bool updateThreadRuns = UpdateThreadRuns();
    _BaseModule::CAutoLocker lock(&pendingLock_);
    if (pending_.erase(client.ids) != 0) {
      if (pending_.empty() && updateThreadRuns) {
        reRegisteredEvent_.Set();
      }
    } else if (!registrationFile_.empty()) {
      // Failures are ignored: the client is then not waited for at the next start.
      platform::ProfileWriteString(registrationFile_, kRegistrationSection, client.ids, L"1");
    }
  }
  return isNew;
}

void CMainWnd::UnregClient(const IPC::Message& message) {
  vvr::ipc::ClientIds client;
  vvr::ipc::ParseUnregClient(message, &client);
  // The file keeps the ids string: the client is expected at the next start all the same.
  stubs_.Delete(client.ids);
}

void CMainWnd::AddClientParam(const IPC::Message& message) {
  vvr::ipc::ClientParam param;
  vvr::ipc::ParseAddClientParam(message, &param);
  if (std::shared_ptr<CStubClient> client = stubs_.Find(param.ids)) {
    client->AddParam(param.key, param.value);
  }
  SmartLogW(L"stub[%ls] client[%ls] add %ls=%ls", param.stub.c_str(), param.ids.c_str(),
            param.key.c_str(), param.value.c_str());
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
      std::wstring folder = platform::JoinPath(dataDirectory, kRegistrationFolder);
      if (!platform::IsDirectory(folder)) {
        platform::CreateDirectories(folder);
      }
      registrationFile_ = platform::JoinPath(folder, kRegistrationFileName);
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
