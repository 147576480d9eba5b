// The main window's side of client registration: the handlers of the clients' messages, the
// registration file and the pending set loaded from it at start-up.

#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "edition/identity.h"
#include "ipc/ipc_message.h"
#include "mainwnd/main_wnd.h"
#include "platform/paths.h"
#include "platform/profile.h"
#include "platform/text.h"

namespace platform = vvr::platform;

namespace {

constexpr wchar_t kRegistrationFolder[] = L"VevovuRerera";
constexpr wchar_t kRegistrationFileName[] = L"regclient.dat";
// The profile function's section buffer: 1024 characters at first, doubled while the section
// does not fit, up to this size; a section that does not fit even then is not loaded.
constexpr size_t kFirstSectionChars = 1024;
constexpr size_t kMaxSectionChars = 32768;

std::wstring_view Trimmed(std::wstring_view text) {
  constexpr std::wstring_view kSpace = L" \t\r\n\v\f";
  size_t first = text.find_first_not_of(kSpace);
  if (first == std::wstring_view::npos) {
    return std::wstring_view();
  }
  size_t last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

// Whether `entries`, as the block of NUL-terminated strings the profile function fills in,
// fits a buffer that grows from 1024 characters up to the limit. A buffer of n characters
// holds a section that needs fewer than n - 2: the function's count of n - 2 means "did not
// fit".
bool SectionFits(const std::vector<std::wstring>& entries) {
  size_t needed = 0;
  for (const std::wstring& entry : entries) {
    needed += entry.size() + 1;
  }
  size_t buffer = kFirstSectionChars;
  while (needed >= buffer - 2) {
    if (buffer >= kMaxSectionChars) {
      return false;
    }
    buffer *= 2;
  }
  return true;
}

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
  std::vector<std::wstring> entries = platform::ProfileGetSection(path, kRegistrationSection);
  if (entries.empty() || !SectionFits(entries)) {
    return 0;
  }
  _BaseModule::CAutoLocker lock(&pendingLock_);
  pending_.clear();
  for (const std::wstring& entry : entries) {
    size_t equals = entry.find(L'=');
    if (equals == std::wstring::npos) {
      continue;
    }
    if (Trimmed(std::wstring_view(entry).substr(equals + 1)) == L"1") {
      pending_.insert(entry.substr(0, equals));
    }
  }
  return 1;
}
