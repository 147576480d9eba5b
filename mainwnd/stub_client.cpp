/*
 * Keeps what one client brought with it and builds the JSON object that carries it in a request
 * body. AddParam fills the parameter map and BuildParamsJson reads it, both under lock_, so they
 * may run on different threads. The first-push flag is touched without the lock and relies on
 * staying on one thread.
 */
#include "mainwnd/stub_client.h"

#include <cjson/cJSON.h>

#include <utility>

#include "base/log.h"
#include "ipc/client_limits.h"
#include "mainwnd/client_text.h"
#include "platform/text.h"

namespace platform = vvr::platform;

void CJsonDeleter::operator()(cJSON* json) const {
  cJSON_Delete(json);
}

CStubClient::CStubClient(std::wstring ids, std::wstring stub)
    : ids_(std::move(ids)), stub_(std::move(stub)) {
  SmartLogW(L"Create stub client %ls %ls", LogText(ids_).c_str(), LogText(stub_).c_str());
}

CStubClient::~CStubClient() {
  SmartLogW(L"Delete stub client %ls %ls", LogText(ids_).c_str(), LogText(stub_).c_str());
}

CStubClient::ParamResult CStubClient::AddParam(const std::wstring& key, const std::wstring& value) {
  size_t units = vvr::Utf16Units(key) + vvr::Utf16Units(value);
  _BaseModule::CAutoLocker lock(&lock_);
  // Looked up before the limits are checked, so a key already present gives kKept even on a full
  // record.
  if (params_.count(key) != 0) {
    return ParamResult::kKept;
  }
  // Every parameter goes into each request body for the record: a client must not make them
  // grow without end.
  if (params_.size() >= vvr::ipc::kMaxParams ||
      paramUnits_ + units > vvr::ipc::kMaxParamTotalUnits) {
    return ParamResult::kRefused;
  }
  params_.emplace(key, value);
  paramUnits_ += units;
  return ParamResult::kAdded;
}

// Clears the flag whatever the event: on a new record a push of event 2 uses up the first push,
// and a later event 1 gets 0 until RenewFirstPush.
int CStubClient::ShouldPush(int event) {
  int wasPending = firstPushPending_;
  firstPushPending_ = 0;
  return event == 1 ? wasPending : 1;
}

JsonPtr CStubClient::BuildParamsJson(const std::string& suffix) const {
  JsonPtr object(cJSON_CreateObject());
  if (object == nullptr) {
    return object;
  }
  cJSON_AddStringToObject(object.get(), "ids", (platform::WideToUtf8(ids_) + suffix).c_str());
  _BaseModule::CAutoLocker lock(&lock_);
  for (const auto& [key, value] : params_) {
    if (key.empty()) {
      continue;
    }
    // Added, not replaced: a parameter named "ids" stands beside the record's own member.
    cJSON_AddItemToObject(object.get(), platform::WideToUtf8(key).c_str(),
                          cJSON_CreateString(platform::WideToUtf8(value).c_str()));
  }
  return object;
}
