// The main window's pushes of configuration to its clients and the request bodies it builds
// from them for the back end. Everything here runs on the user-interface thread.

#include <cjson/cJSON.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "base/singleton.h"
#include "edition/identity.h"
#include "ipc/channel.h"
#include "ipc/ipc_message.h"
#include "mainwnd/main_wnd.h"
#include "platform/text.h"
#include "platform/ui.h"

namespace platform = vvr::platform;

namespace {

// The lines of the pushes go through a buffer of this size, as the back end's texts may be
// long.
constexpr size_t kPushLogBytes = 1024;
constexpr char kSlowSuffix[] = "_slow";

// The key of a client's slow entry.
std::string SlowKey(const std::wstring& ids) {
  return platform::WideToUtf8(ids) + kSlowSuffix;
}

void AddString(cJSON* object, const char* name, std::wstring_view value) {
  cJSON_AddStringToObject(object, name, platform::WideToUtf8(value).c_str());
}

// The tree as compact text; empty when it cannot be printed.
std::string PrintUnformatted(const JsonPtr& root) {
  char* text = cJSON_PrintUnformatted(root.get());
  if (text == nullptr) {
    return std::string();
  }
  std::string printed(text);
  cJSON_free(text);
  return printed;
}

}  // namespace

// A stored text is a JSON value; a string value reaches the client without its quotes. Only
// the outer pair goes: nothing inside is unescaped.
std::string CMainWnd::StripQuotes(std::string text) {
  if (text.size() > 1 && text.front() == '"' && text.back() == '"') {
    return text.substr(1, text.size() - 2);
  }
  return text;
}

void CMainWnd::Push(const std::optional<IPC::Message>& message) {
  CChannel* channel = CSingletonT<CChannel>::Instance();
  if (message && channel != nullptr) {
    channel->PushMessage(*message);
  }
}

void CMainWnd::SendCfgToStub(const std::wstring& ids, int event) {
  std::shared_ptr<CStubClient> client = stubs_.Find(ids);
  if (client == nullptr) {
    return;
  }
  std::string idsText = platform::WideToUtf8(ids);
  std::string stubText = LogText(platform::WideToUtf8(client->stub()));
  std::optional<std::string> text = configMgr_.GetCfgData(idsText);
  if (!text && event != VevovuRerera::CFG_EVENT_DELETED) {
    // "Current" or "updated" with nothing in it would have the client wipe what it holds.
    // Held back, the push leaves the first-push flag as it was, so the text goes out when it
    // comes.
    if (event != VevovuRerera::CFG_EVENT_CURRENT || client->FirstPushPending()) {
      SmartLogSizedA(kPushLogBytes, "hold cfg of stub,ids=%s,stub=%s,event=%d, no text yet",
                     LogText(idsText).c_str(), stubText.c_str(), event);
    }
    return;
  }
  if (client->ShouldPush(event) == 0) {
    return;
  }
  bool unwritten = false;
  {
    _BaseModule::CAutoLocker lock(&pendingLock_);
    unwritten = unwrittenSet_.count(ids) != 0;
  }
  if (unwritten) {
    // A client is in the registration file before it has anything from this service: killed
    // after the push, the service still expects it at the next start.
    FlushRegistrations();
  }
  std::string data = StripQuotes(text.value_or(std::string()));
  Push(vvr::ipc::BuildPushCfg(client->stub(), ids, event, data));
  SmartLogSizedA(kPushLogBytes, "send cfg to stub,ids=%s,stub=%s,event=%d",
                 LogText(idsText).c_str(), stubText.c_str(), event);
}

void CMainWnd::PushCfgToStub(int event) {
  stubs_.ForEach([&](const std::shared_ptr<CStubClient>& client) {
    std::shared_ptr<CVersionCfgItem> item =
        configMgr_.GetVersionItem(platform::WideToUtf8(client->ids()));
    if (item == nullptr || item->event() != event) {
      return;
    }
    if (event == VevovuRerera::CFG_EVENT_CURRENT) {
      SmartLogW(L"CMainWnd::PushCfgToStub wsIds=%ls, nEvent=%lu", LogText(client->ids()).c_str(),
                static_cast<unsigned long>(item->event()));
    }
    SendCfgToStub(client->ids(), event);
  });
}

void CMainWnd::OnCfgUpdate(const CCfgNameList& ids, VevovuRerera::_CFG_UPDATE_EVENT event) {
  // An all-configuration answer that was stored ends the download it was due for (one that
  // did not parse leaves it due, and the manager's failure report follows): a retry still
  // waiting is not needed any more.
  if (event == VevovuRerera::CFG_EVENT_UPDATED && !configMgr_.IsPhpRequestPending()) {
    if (allRetryTimer_ != 0) {
      platform::KillTimer(window(), allRetryTimer_);
      allRetryTimer_ = 0;
    }
  }
  for (size_t i = 0; i < ids.size(); ++i) {
    SendCfgToStub(platform::Utf8ToWide(ids[i]), event);
  }
}

void CMainWnd::OnSlowCfgLoaded() {
  stubs_.ForEach([&](const std::shared_ptr<CStubClient>& client) {
    std::string key = SlowKey(client->ids());
    std::shared_ptr<CSlowCfgItem> item = configMgr_.GetSlowItem(key);
    if (item == nullptr) {
      return;
    }
    Push(vvr::ipc::BuildPushSlowCfg(client->stub(), client->ids(), item->event(),
                                    StripQuotes(item->data())));
    SmartLogSizedA(kPushLogBytes, "send slowcfg to stub,ids=%s,", LogText(key).c_str());
  });
}

std::string CMainWnd::BuildAllCfgBody(std::vector<std::shared_ptr<CVersionCfgItem>>* taken) {
  JsonPtr root(cJSON_CreateObject());
  if (root == nullptr) {
    return std::string();
  }
  AddString(root.get(), "mid", GetCachedMid());
  AddString(root.get(), "m2", GetCachedMid2());
  AddString(root.get(), "pid", GetProductId(1));
  cJSON* data = cJSON_AddArrayToObject(root.get(), "data");
  if (data == nullptr) {
    return std::string();
  }
  int count = configMgr_.GetVersionItemCount();
  for (int i = 0; i < count; ++i) {
    std::shared_ptr<CVersionCfgItem> item = configMgr_.GetVersionItemAt(i);
    // "t" and "t2" are the schedule's own values, never entries to fetch.
    if (item == nullptr || item->event() != VevovuRerera::CFG_EVENT_UPDATED ||
        item->name() == "t" || item->name() == "t2") {
      continue;
    }
    JsonPtr entry;
    if (std::shared_ptr<CStubClient> client = stubs_.Find(platform::Utf8ToWide(item->name()))) {
      entry = client->BuildParamsJson("");
    } else {
      entry.reset(cJSON_CreateObject());
      if (entry != nullptr) {
        cJSON_AddStringToObject(entry.get(), "ids", item->name().c_str());
      }
    }
    if (entry != nullptr) {
      cJSON_AddItemToArray(data, entry.release());
    }
    item->set_event(VevovuRerera::CFG_EVENT_CURRENT);
    if (taken != nullptr) {
      taken->push_back(std::move(item));
    }
  }
  return PrintUnformatted(root);
}

std::string CMainWnd::BuildSlowCfgBody() {
  JsonPtr root(cJSON_CreateObject());
  if (root == nullptr) {
    return std::string();
  }
  AddString(root.get(), "mid", GetCachedMid());
  AddString(root.get(), "m2", GetCachedMid2());
  AddString(root.get(), "app", GetCachedApp());
  AddString(root.get(), "appver", GetCachedAppVer());
  AddString(root.get(), "pid", GetCachedPid());
  AddString(root.get(), "modver", GetCachedModVer());
  cJSON* data = cJSON_AddArrayToObject(root.get(), "data");
  if (data == nullptr) {
    return std::string();
  }
  stubs_.ForEach([&](const std::shared_ptr<CStubClient>& client) {
    std::shared_ptr<CSlowCfgItem> item = configMgr_.GetSlowItem(SlowKey(client->ids()));
    std::string checksum = item != nullptr ? item->checksum() : std::string();
    JsonPtr entry = client->BuildParamsJson(kSlowSuffix);
    if (entry == nullptr) {
      return;
    }
    // The back end's checksum goes back to it as it came, last in the entry.
    cJSON* crc = cJSON_AddObjectToObject(entry.get(), "crc32");
    if (crc != nullptr) {
      cJSON_AddStringToObject(crc, "a", checksum.c_str());
    }
    cJSON_AddItemToArray(data, entry.release());
  });
  return PrintUnformatted(root);
}
