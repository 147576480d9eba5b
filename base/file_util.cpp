#include "base/file_util.h"

#include "base/log.h"
#include "platform/file.h"

bool ReadWholeFile(std::wstring_view path, std::string* out) {
  vvr::platform::Status status = vvr::platform::ReadFile(path, kMaxWholeFileSize - 1, out);
  return status.ok() && !out->empty();
}

bool WriteWholeFile(std::wstring_view path, std::string_view data) {
  vvr::platform::Status status = vvr::platform::ReplaceFile(path, data);
  if (!status.ok()) {
    // The caller's line says what was not stored; this one says why.
    SmartLogA("%s, the file is kept as it was", status.message().c_str());
  }
  return status.ok();
}

bool WriteWholeFile(std::wstring_view path, const std::function<std::string_view()>& pieces) {
  return vvr::platform::ReplaceFile(path, pieces).ok();
}
