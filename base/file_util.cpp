#include "base/file_util.h"

#include "base/log.h"
#include "platform/file.h"

bool ReadWholeFile(std::wstring_view path, std::string* out) {
  vvr::platform::Status status = vvr::platform::ReadFile(path, kMaxWholeFileSize - 1, out);
  return status.ok() && !out->empty();
}

namespace {

bool Written(const vvr::platform::Status& status) {
  if (!status.ok()) {
    // The caller's line says what was not stored; this one says why.
    SmartLogA("%s, the file is kept as it was", status.message().c_str());
  }
  return status.ok();
}

}  // namespace

bool WriteWholeFile(std::wstring_view path, std::string_view data) {
  return Written(vvr::platform::ReplaceFile(path, data));
}

bool WriteWholeFile(std::wstring_view path, const std::function<std::string_view()>& pieces) {
  return Written(vvr::platform::ReplaceFile(path, pieces));
}
