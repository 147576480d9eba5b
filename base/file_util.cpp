#include "base/file_util.h"

#include "platform/file.h"

bool ReadWholeFile(std::wstring_view path, std::string* out) {
  vvr::platform::Status status = vvr::platform::ReadFile(path, kMaxWholeFileSize - 1, out);
  return status.ok() && !out->empty();
}

bool WriteWholeFile(std::wstring_view path, std::string_view data) {
  return vvr::platform::ReplaceFile(path, data).ok();
}

bool WriteWholeFile(std::wstring_view path, const std::function<std::string_view()>& pieces) {
  return vvr::platform::ReplaceFile(path, pieces).ok();
}
